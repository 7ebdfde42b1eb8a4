#pragma once

#include <QAbstractListModel>
#include <QColor>
#include <QStringList>
#include <cstdint>
#include <deque>
#include <string>

// The lines of a colour list box. A log of a million lines should cost little more than its
// UTF-8 text, so all texts share one buffer and a line keeps only where its text lies and
// its colour; a QString is made only for the rows a view asks for.
class ColorLineModel : public QAbstractListModel
{
    Q_OBJECT

public:
    // Where a line gives its own colour; no value when it has none.
    static constexpr int kColourRole = Qt::UserRole + 1;

    explicit ColorLineModel(QObject* parent = nullptr);

    // The view asks for an index of every row at each layout: no virtual calls to check one.
    QModelIndex index(int row, int column = 0,
                      const QModelIndex& parent = QModelIndex()) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    // Row -1 appends. The row of the new line, or -1 when row is out of range or the
    // texts would pass 4 GiB. An invalid colour (or transparent black) means none.
    int InsertLine(int row, const QString& text, const QColor& colour);
    // One insertion for all of them; stops at the first that no longer fits.
    void AppendLines(const QStringList& texts, const QColor& colour);
    // Empty when there is no such line.
    QString Text(int row) const;
    // Invalid when the line has no colour of its own or there is no such line.
    QColor Colour(int row) const;
    void SetColour(int row, const QColor& colour);
    void Clear();

private:
    struct Line
    {
        std::uint32_t offset;
        std::uint32_t length;
        QRgb colour;
    };

    bool Store(const QString& text, const QColor& colour, Line& line);
    QString TextOf(const Line& line) const;

    std::string m_texts;
    // In blocks: growing never copies the whole, nor leaves the old copy behind in the heap.
    std::deque<Line> m_lines;
};
