/*
 * A list view built directly on QAbstractItemView over a ColorLineModel, with rows of one height
 * taken from the delegate's size hint for row 0 and a vertical scroll bar that counts rows instead
 * of pixels. Lines are added, coloured and read through the model; visualRect, indexAt,
 * setSelection and paintEvent all turn pixels into rows from the bar value and that height. When
 * rows come or go while the last line is shown, m_followTail is set beforehand and Relayout
 * scrolls back to the bottom afterwards; when scrolled up, removed rows above the top shift the
 * bar so the same lines stay in view.
 */
#include "ui/kit/CColorListBox.h"

#include <QApplication>
#include <QCursor>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <algorithm>

namespace {

// Black and invalid colours are both stored as an invalid QColor, meaning no colour of the line's
// own.
QColor StoredColour(const QColor& colour)
{
    if (!colour.isValid() || colour.rgb() == qRgb(0, 0, 0))
        return {};
    return colour;
}

} // namespace

CColorListBox::CColorListBox(QWidget* parent)
    : QAbstractItemView(parent), m_lines(new ColorLineModel(this))
{
    setItemDelegate(new CColorListDelegate(this));
    setModel(m_lines);
    setSelectionMode(SingleSelection);
    setVerticalScrollMode(ScrollPerItem);
    // Asked before the rows change: afterwards the scroll bar no longer tells.
    const auto noteTail = [this] { m_followTail = m_followTail || AtBottom(); };
    connect(m_lines, &QAbstractItemModel::rowsAboutToBeInserted, this, noteTail);
    connect(m_lines, &QAbstractItemModel::rowsAboutToBeRemoved, this, noteTail);
    connect(m_lines, &QAbstractItemModel::rowsRemoved, this,
            [this](const QModelIndex&, int first, int last) { OnRowsRemoved(first, last); });
    // The model's signal is passed on as this view's own.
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
    // The whole batch goes to the model in one call with one colour.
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

QRect CColorListBox::visualRect(const QModelIndex& index) const
{
    // Rows past the end and indexes of another model get an empty rectangle.
    if (!index.isValid() || index.model() != m_lines || index.row() >= m_lines->rowCount())
        return {};
    const int height = RowHeight();
    // Each line is at least the viewport's width, so a selection fills the row even for short
    // text.
    const int width = std::max(ItemSize().width(), viewport()->width());
    // With 16-pixel rows and the bar at 10, row 12 sits at y = 192 - 160 = 32.
    return {-horizontalOffset(), index.row() * height - verticalOffset(), width, height};
}

void CColorListBox::scrollTo(const QModelIndex& index, ScrollHint hint)
{
    if (!index.isValid() || index.model() != m_lines)
        return;
    const int row = index.row();
    const int visible = VisibleRows();
    QScrollBar* bar = verticalScrollBar();
    // top is a row number, because the bar counts rows.
    int top = bar->value();
    switch (hint) {
    case PositionAtTop:
        top = row;
        break;
    case PositionAtBottom:
        // With 10 visible rows, row 50 gives top 41 so that it is the last line shown; setValue
        // clamps a negative top to 0.
        top = row - visible + 1;
        break;
    case PositionAtCenter:
        top = row - visible / 2;
        break;
    case EnsureVisible:
        // An already visible row leaves the bar where it is.
        if (row < top)
            top = row;
        else if (row >= top + visible)
            top = row - visible + 1;
        break;
    }
    bar->setValue(top);
}

QModelIndex CColorListBox::indexAt(const QPoint& point) const
{
    const int height = RowHeight();
    // Points above the viewport hit no row.
    if (height <= 0 || point.y() < 0)
        return {};
    // Widened to qint64 so that y plus a pixel offset over many rows cannot overflow; y 40 with
    // offset 160 and height 16 gives row 12.
    const qint64 row = (qint64{point.y()} + verticalOffset()) / height;
    return row < m_lines->rowCount() ? m_lines->index(static_cast<int>(row)) : QModelIndex();
}

void CColorListBox::reset()
{
    // Dropping the cached size makes the next ItemSize ask the delegate again.
    m_itemSize = {};
    QAbstractItemView::reset();
    Relayout();
}

QModelIndex CColorListBox::moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers)
{
    const int count = m_lines->rowCount();
    if (count == 0)
        return {};
    const QModelIndex current = currentIndex();
    // Without a current row, any move lands on the first line.
    if (!current.isValid())
        return m_lines->index(0);
    int row = current.row();
    switch (cursorAction) {
    case MoveUp:
    case MovePrevious:
        --row;
        break;
    case MoveDown:
    case MoveNext:
        ++row;
        break;
    case MovePageUp:
        row -= VisibleRows();
        break;
    case MovePageDown:
        row += VisibleRows();
        break;
    case MoveHome:
        row = 0;
        break;
    case MoveEnd:
        row = count - 1;
        break;
    default:
        break;
    }
    // Clamping sends Page Up near the top to row 0, and actions not listed keep the row as it is.
    return m_lines->index(std::clamp(row, 0, count - 1));
}

int CColorListBox::horizontalOffset() const
{
    return horizontalScrollBar()->value();
}

int CColorListBox::verticalOffset() const
{
    // Pixel offset is the bar's row number times the row height.
    return verticalScrollBar()->value() * RowHeight();
}

bool CColorListBox::isIndexHidden(const QModelIndex&) const
{
    return false;
}

void CColorListBox::setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags command)
{
    const int count = m_lines->rowCount();
    const int height = RowHeight();
    const QRect area = rect.normalized();
    if (count == 0 || height <= 0 || area.bottom() < 0)
        return;
    // A rectangle wholly below the last line gives first greater than last and selects nothing.
    const int first = std::max(0, (area.top() + verticalOffset()) / height);
    const int last = std::min(count - 1, (area.bottom() + verticalOffset()) / height);
    if (first > last)
        return;
    selectionModel()->select(QItemSelection(m_lines->index(first), m_lines->index(last)), command);
}

QRegion CColorListBox::visualRegionForSelection(const QItemSelection& selection) const
{
    QRegion region;
    const int top = verticalScrollBar()->value();
    // One past the last whole row, so a partly shown last row is included.
    const int bottom = top + VisibleRows();
    for (const QItemSelectionRange& range : selection) {
        const int first = std::max(range.top(), top);
        const int last = std::min(range.bottom(), bottom);
        if (first <= last)
            region += visualRect(m_lines->index(first)).united(visualRect(m_lines->index(last)));
    }
    return region;
}

void CColorListBox::updateGeometries()
{
    const int visible = VisibleRows();
    QScrollBar* vertical = verticalScrollBar();
    // A view at the last line stays there as it shrinks, or as lines come.
    const bool atBottom = AtBottom();
    vertical->setSingleStep(1);
    vertical->setPageStep(visible);
    // The maximum puts the last line at the bottom: 100 lines with 20 visible give 0 to 80.
    vertical->setRange(0, std::max(0, m_lines->rowCount() - visible));
    if (atBottom)
        vertical->setValue(vertical->maximum());
    QScrollBar* horizontal = horizontalScrollBar();
    const int width = viewport()->width();
    // One horizontal step is an average character's width.
    horizontal->setSingleStep(std::max(1, fontMetrics().averageCharWidth()));
    horizontal->setPageStep(width);
    horizontal->setRange(0, std::max(0, ItemSize().width() - width));
    QAbstractItemView::updateGeometries();
}

void CColorListBox::paintEvent(QPaintEvent* event)
{
    const int count = m_lines->rowCount();
    const int height = RowHeight();
    if (count == 0 || height <= 0)
        return;
    QPainter painter(viewport());
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    const QStyle::State state = option.state;
    const QRect area = event->rect();
    const int top = verticalScrollBar()->value();
    // The max keeps a damaged rectangle with a negative top from starting above the first shown
    // row.
    const int first = std::max(top, top + area.top() / height);
    const int last = std::min(count - 1, top + area.bottom() / height);
    const QModelIndex current = currentIndex();
    // Hover is worked out from the cursor position, since this view paints the rows itself.
    const QModelIndex hover = viewport()->underMouse()
                                  ? indexAt(viewport()->mapFromGlobal(QCursor::pos()))
                                  : QModelIndex();
    QItemSelectionModel* selection = selectionModel();
    for (int row = first; row <= last; ++row) {
        const QModelIndex index = m_lines->index(row);
        option.rect = visualRect(index);
        option.state = state;
        if (selection && selection->isSelected(index))
            option.state |= QStyle::State_Selected;
        if (index == current && hasFocus())
            option.state |= QStyle::State_HasFocus;
        if (index == hover)
            option.state |= QStyle::State_MouseOver;
        itemDelegate()->paint(&painter, option, index);
    }
}

// A bar step of 3 rows with 16-pixel rows scrolls the viewport by 48 pixels.
void CColorListBox::scrollContentsBy(int dx, int dy)
{
    // The vertical bar counts lines.
    QAbstractItemView::scrollContentsBy(dx, dy * RowHeight());
}

void CColorListBox::changeEvent(QEvent* event)
{
    // Either change can alter the row height, so the cached size is dropped and the bars are
    // recomputed.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        m_itemSize = {};
        updateGeometries();
    }
    QAbstractItemView::changeEvent(event);
}

void CColorListBox::rowsInserted(const QModelIndex& parent, int start, int end)
{
    // The size comes from row 0, so only an insert at the front can change it.
    if (start == 0)
        m_itemSize = {};
    QAbstractItemView::rowsInserted(parent, start, end);
    Relayout();
}

void CColorListBox::rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end)
{
    // When the oldest lines go with the current one, the next becomes current: the view must
    // not jump to it.
    const bool scrolls = hasAutoScroll();
    setAutoScroll(false);
    QAbstractItemView::rowsAboutToBeRemoved(parent, start, end);
    setAutoScroll(scrolls);
}

void CColorListBox::OnRowsRemoved(int first, int last)
{
    // Likewise only removing row 0 can change the size taken from it.
    if (first == 0)
        m_itemSize = {};
    // Scrolled up, the view keeps showing the same lines.
    QScrollBar* bar = verticalScrollBar();
    if (!m_followTail && first < bar->value())
        bar->setValue(bar->value() - (std::min(last, bar->value() - 1) - first + 1));
    Relayout();
}

void CColorListBox::Relayout()
{
    updateGeometries();
    // The flag serves one change only; it is cleared before scrolling.
    if (m_followTail) {
        m_followTail = false;
        scrollToBottom();
    }
    viewport()->update();
}

bool CColorListBox::AtBottom() const
{
    const QScrollBar* bar = verticalScrollBar();
    // An empty list counts as at the bottom, so the first lines added are followed.
    return m_lines->rowCount() == 0 || bar->value() >= bar->maximum();
}

QSize CColorListBox::ItemSize() const
{
    // Measured lazily from row 0 and cached until reset, a font or style change, or a change at
    // the front.
    if (m_itemSize.isEmpty() && m_lines->rowCount() > 0) {
        QStyleOptionViewItem option;
        initViewItemOption(&option);
        m_itemSize = itemDelegate()->sizeHint(option, m_lines->index(0));
    }
    return m_lines->rowCount() > 0 ? m_itemSize : QSize();
}

int CColorListBox::RowHeight() const
{
    // At least 1, so the divisions elsewhere never divide by zero.
    return std::max(1, ItemSize().height());
}

int CColorListBox::VisibleRows() const
{
    // Only whole rows count, with at least one: 100 pixels at 16 per row gives 6.
    return std::max(1, viewport()->height() / RowHeight());
}

CColorListBox::LineColours CColorListBox::ChooseColours(const QColor& own, bool selected,
                                                        bool enabled, const QPalette& palette)
{
    const bool hasOwn = own.isValid() && own.rgb() != qRgb(0, 0, 0);
    if (selected) {
        // A selected coloured line is drawn on its own colour in the per-channel inverse: own (0,
        // 128, 255) gives text (255, 127, 0).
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
