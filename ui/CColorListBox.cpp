/*
 * Keeps an optional text colour on each QListWidget item under kColourRole and paints every line
 * through CColorListDelegate. Insertion and SetItemColour pass the colour through StoredColour, so
 * black and invalid colours are stored as no value at all. At paint time the delegate asks
 * ChooseColours for a text and background colour, writes them into every palette group of the
 * item's style option and lets the widget's style draw the item as usual.
 */
#include "ui/CColorListBox.h"

#include <QApplication>
#include <QPainter>

namespace {

// Black and invalid colours both become an empty QVariant, which ItemColour later reads back as an
// invalid QColor.
QVariant StoredColour(const QColor& colour)
{
    if (!colour.isValid() || colour.rgb() == qRgb(0, 0, 0))
        return {};
    return colour;
}

} // namespace

CColorListBox::CColorListBox(QWidget* parent) : QListWidget(parent)
{
    setUniformItemSizes(true);
    setItemDelegate(new CColorListDelegate(this));
}

int CColorListBox::AddString(const QString& text)
{
    return InsertString(-1, text);
}

int CColorListBox::AddString(const QString& text, const QColor& colour)
{
    return InsertString(-1, text, colour);
}

int CColorListBox::InsertString(int index, const QString& text)
{
    return InsertString(index, text, QColor());
}

int CColorListBox::InsertString(int index, const QString& text, const QColor& colour)
{
    // Index count() is accepted and appends like -1; with 3 lines, index 3 gives row 3 and index 4
    // returns -1 with nothing inserted.
    if (index < -1 || index > count())
        return -1;
    const int row = index == -1 ? count() : index;
    auto* item = new QListWidgetItem(text);
    item->setData(kColourRole, StoredColour(colour));
    insertItem(row, item);
    return row;
}

void CColorListBox::SetItemColour(int index, const QColor& colour)
{
    QListWidgetItem* line = item(index);
    if (!line)
        return;
    line->setData(kColourRole, StoredColour(colour));
    // Only the changed line's rectangle is repainted.
    viewport()->update(visualItemRect(line));
}

QColor CColorListBox::ItemColour(int index) const
{
    const QListWidgetItem* line = item(index);
    return line ? line->data(kColourRole).value<QColor>() : QColor();
}

CColorListBox::LineColours CColorListBox::ChooseColours(const QColor& own, bool selected,
                                                        bool enabled, const QPalette& palette)
{
    // The black test is repeated here so a colour handed in directly, not read from an item, is
    // judged the same way.
    const bool hasOwn = own.isValid() && own.rgb() != qRgb(0, 0, 0);
    if (selected) {
        // A selected coloured line is drawn on its own colour in the per-channel inverse: own
        // (200, 30, 0) gives text (55, 225, 255).
        if (hasOwn)
            return {QColor(255 - own.red(), 255 - own.green(), 255 - own.blue()), own};
        return {palette.color(QPalette::Active, QPalette::HighlightedText),
                palette.color(QPalette::Active, QPalette::Highlight)};
    }
    // Disabled lines lose their own colour and take the palette's disabled text colour.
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
        // An invalid background leaves the style's own highlight in place.
        if (colours.background.isValid())
            opt.palette.setColor(group, QPalette::Highlight, colours.background);
    }
    const QWidget* widget = opt.widget;
    // With no widget in the option, the application style draws the line.
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);
}
