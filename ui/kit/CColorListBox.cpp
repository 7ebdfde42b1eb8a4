#include "ui/kit/CColorListBox.h"

#include <QApplication>
#include <QPainter>
#include <QScrollBar>

namespace {

QColor StoredColour(const QColor& colour)
{
    if (!colour.isValid() || colour.rgb() == qRgb(0, 0, 0))
        return {};
    return colour;
}

} // namespace

CColorListBox::CColorListBox(QWidget* parent) : QListView(parent), m_lines(new ColorLineModel(this))
{
    setUniformItemSizes(true);
    setItemDelegate(new CColorListDelegate(this));
    setModel(m_lines);
    // Asked before the rows exist: afterwards the scroll bar no longer tells.
    connect(m_lines, &QAbstractItemModel::rowsAboutToBeInserted, this,
            [this] { m_followTail = m_followTail || AtBottom(); });
    connect(m_lines, &ColorLineModel::LinesDropped, this, &CColorListBox::LinesDropped);
}

int CColorListBox::AddString(const QString& text)
{
    return InsertString(-1, text);
}

int CColorListBox::AddString(const QString& text, const QColor& colour)
{
    return InsertString(-1, text, colour);
}

void CColorListBox::AddStrings(const QStringList& texts, const QColor& colour)
{
    m_lines->AppendLines(texts, StoredColour(colour));
}

int CColorListBox::InsertString(int index, const QString& text)
{
    return InsertString(index, text, QColor());
}

int CColorListBox::InsertString(int index, const QString& text, const QColor& colour)
{
    return m_lines->InsertLine(index, text, StoredColour(colour));
}

void CColorListBox::SetItemColour(int index, const QColor& colour)
{
    m_lines->SetColour(index, StoredColour(colour));
}

QColor CColorListBox::ItemColour(int index) const
{
    return m_lines->Colour(index);
}

int CColorListBox::GetCount() const
{
    return m_lines->rowCount();
}

QString CColorListBox::GetText(int index) const
{
    return m_lines->Text(index);
}

void CColorListBox::ResetContent()
{
    m_followTail = false;
    m_lines->Clear();
}

void CColorListBox::SetMaxLines(int maxLines)
{
    m_lines->SetMaxLines(maxLines);
}

int CColorListBox::GetMaxLines() const
{
    return m_lines->MaxLines();
}

qint64 CColorListBox::GetDroppedCount() const
{
    return m_lines->DroppedLines();
}

void CColorListBox::doItemsLayout()
{
    QListView::doItemsLayout();
    // Only now does the scroll bar know the new end; scrolling earlier would lay the whole
    // list out once for every line added.
    if (m_followTail) {
        m_followTail = false;
        scrollToBottom();
    }
}

bool CColorListBox::AtBottom() const
{
    const QScrollBar* bar = verticalScrollBar();
    return m_lines->rowCount() == 0 || bar->value() >= bar->maximum();
}

CColorListBox::LineColours CColorListBox::ChooseColours(const QColor& own, bool selected,
                                                        bool enabled, const QPalette& palette)
{
    const bool hasOwn = own.isValid() && own.rgb() != qRgb(0, 0, 0);
    if (selected) {
        if (hasOwn)
            return {QColor(255 - own.red(), 255 - own.green(), 255 - own.blue()), own};
        return {palette.color(QPalette::Active, QPalette::HighlightedText),
                palette.color(QPalette::Active, QPalette::Highlight)};
    }
    if (!enabled)
        return {palette.color(QPalette::Disabled, QPalette::Text), QColor()};
    return {hasOwn ? own : palette.color(QPalette::Active, QPalette::Text), QColor()};
}

void CColorListDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                               const QModelIndex& index) const
{
    QStyleOptionViewItem opt(option);
    initStyleOption(&opt, index);
    const CColorListBox::LineColours colours =
        CColorListBox::ChooseColours(index.data(CColorListBox::kColourRole).value<QColor>(),
                                     opt.state.testFlag(QStyle::State_Selected),
                                     opt.state.testFlag(QStyle::State_Enabled), opt.palette);

    // The same colours in every group, so that focus and activation change nothing.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        opt.palette.setColor(group, QPalette::Text, colours.text);
        opt.palette.setColor(group, QPalette::HighlightedText, colours.text);
        if (colours.background.isValid())
            opt.palette.setColor(group, QPalette::Highlight, colours.background);
    }
    const QWidget* widget = opt.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);
}
