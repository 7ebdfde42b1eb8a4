#pragma once

#include "ui/kit/ColorLineModel.h"

#include <QAbstractItemView>
#include <QColor>
#include <QPalette>
#include <QStyledItemDelegate>

// A list whose lines may each carry their own text colour. A selected coloured line is
// drawn on its colour, in the inverse colour. Made for long logs: the lines live in a compact
// model, and a view scrolled to the bottom stays there as lines are added. All lines have the
// first line's size, so where a line lies is worked out, never laid out: adding lines costs
// the same at a million lines as at ten. The scroll bar counts lines.
class CColorListBox : public QAbstractItemView
{
    Q_OBJECT

public:
    // Where a line keeps its colour; no value means the palette's colours.
    static constexpr int kColourRole = ColorLineModel::kColourRole;

    struct LineColours
    {
        QColor text;
        QColor background; // Invalid: the view's own background.
    };

    explicit CColorListBox(QWidget* parent = nullptr);

    // The index of the new line, or -1.
    int AddString(const QString& text);
    int AddString(const QString& text, const QColor& colour);
    // All at the end in one insertion, which is what keeps a busy log cheap.
    void AddStrings(const QStringList& texts, const QColor& colour);
    // Index -1 appends; the index of the new line, or -1 when index is past the end.
    int InsertString(int index, const QString& text);
    int InsertString(int index, const QString& text, const QColor& colour);
    // Black means no colour of its own, as it always has for this list.
    void SetItemColour(int index, const QColor& colour);
    // Invalid when the line has no colour of its own.
    QColor ItemColour(int index) const;
    int GetCount() const;
    // Empty when there is no such line.
    QString GetText(int index) const;
    // Also forgets how many lines were dropped.
    void ResetContent();
    // At most this many lines are kept, the oldest going first (0: no limit).
    void SetMaxLines(int maxLines);
    int GetMaxLines() const;
    // Lines dropped for the limit since the last ResetContent().
    qint64 GetDroppedCount() const;

    static LineColours ChooseColours(const QColor& own, bool selected, bool enabled,
                                     const QPalette& palette);

    // Always: every line has the first line's size.
    bool uniformItemSizes() const { return true; }

    QRect visualRect(const QModelIndex& index) const override;
    void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;
    QModelIndex indexAt(const QPoint& point) const override;
    void reset() override;

Q_SIGNALS:
    // The lines dropped for the limit so far; 0 after ResetContent().
    void LinesDropped(qint64 total);

protected:
    QModelIndex moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers) override;
    int horizontalOffset() const override;
    int verticalOffset() const override;
    bool isIndexHidden(const QModelIndex& index) const override;
    void setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags command) override;
    QRegion visualRegionForSelection(const QItemSelection& selection) const override;
    void updateGeometries() override;
    void paintEvent(QPaintEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void changeEvent(QEvent* event) override;
    void rowsInserted(const QModelIndex& parent, int start, int end) override;
    void rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end) override;

private:
    bool AtBottom() const;
    // Of the first line, or empty when there is none.
    QSize ItemSize() const;
    int RowHeight() const;
    // Lines that fit in the viewport whole; at least one.
    int VisibleRows() const;
    void OnRowsRemoved(int first, int last);
    // After rows came or went: the scroll bars, and the last line if it was followed.
    void Relayout();

    ColorLineModel* m_lines;
    // Set when lines came or went while the view showed the last line.
    bool m_followTail = false;
    mutable QSize m_itemSize;
};

class CColorListDelegate : public QStyledItemDelegate
{
    Q_OBJECT

public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
};
