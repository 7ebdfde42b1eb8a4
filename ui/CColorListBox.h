#pragma once

#include <QColor>
#include <QListWidget>
#include <QPalette>
#include <QStyledItemDelegate>

// A list whose lines may each carry their own text colour. A selected coloured line is
// drawn on its colour, in the inverse colour.
class CColorListBox : public QListWidget
{
    Q_OBJECT

public:
    // Where a line keeps its colour; no value means the palette's colours.
    static constexpr int kColourRole = Qt::UserRole + 1;

    struct LineColours
    {
        QColor text;
        QColor background; // Invalid: the view's own background.
    };

    explicit CColorListBox(QWidget* parent = nullptr);

    // The index of the new line, or -1.
    int AddString(const QString& text);
    int AddString(const QString& text, const QColor& colour);
    // Index -1 appends; the index of the new line, or -1 when index is past the end.
    int InsertString(int index, const QString& text);
    int InsertString(int index, const QString& text, const QColor& colour);
    // Black means no colour of its own, as it always has for this list.
    void SetItemColour(int index, const QColor& colour);
    // Invalid when the line has no colour of its own.
    QColor ItemColour(int index) const;

    static LineColours ChooseColours(const QColor& own, bool selected, bool enabled,
                                     const QPalette& palette);
};

class CColorListDelegate : public QStyledItemDelegate
{
    Q_OBJECT

public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
};
