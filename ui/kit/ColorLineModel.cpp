#include "ui/kit/ColorLineModel.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace {

// Transparent black: no colour of its own. Such a colour would draw nothing anyway.
constexpr QRgb kNoColour = 0;

QRgb Packed(const QColor& colour)
{
    return colour.isValid() ? colour.rgba() : kNoColour;
}

} // namespace

ColorLineModel::ColorLineModel(QObject* parent) : QAbstractListModel(parent) {}

QModelIndex ColorLineModel::index(int row, int column, const QModelIndex& parent) const
{
    if (row < 0 || static_cast<std::size_t>(row) >= m_lines.size() || column != 0 ||
        parent.isValid())
        return {};
    return createIndex(row, column);
}

int ColorLineModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_lines.size());
}

QVariant ColorLineModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const Line& line = m_lines[static_cast<std::size_t>(index.row())];
    if (role == Qt::DisplayRole)
        return TextOf(line);
    if (role == kColourRole && line.colour != kNoColour)
        return QColor::fromRgba(line.colour);
    return {};
}

int ColorLineModel::InsertLine(int row, const QString& text, const QColor& colour)
{
    const int count = rowCount();
    if (row < -1 || row > count || count == std::numeric_limits<int>::max())
        return -1;
    if (row == -1)
        row = count;
    Line line;
    if (!Store(text, colour, line))
        return -1;
    beginInsertRows(QModelIndex(), row, row);
    m_lines.insert(m_lines.begin() + row, line);
    endInsertRows();
    return row;
}

void ColorLineModel::AppendLines(const QStringList& texts, const QColor& colour)
{
    const auto first = static_cast<qsizetype>(m_lines.size());
    const qsizetype room = std::numeric_limits<int>::max() - first;
    std::vector<Line> added;
    added.reserve(static_cast<std::size_t>(std::min(texts.size(), room)));
    for (const QString& text : texts) {
        Line line;
        if (static_cast<qsizetype>(added.size()) == room || !Store(text, colour, line))
            break;
        added.push_back(line);
    }
    if (added.empty())
        return;
    beginInsertRows(QModelIndex(), static_cast<int>(first),
                    static_cast<int>(first + static_cast<qsizetype>(added.size()) - 1));
    m_lines.insert(m_lines.end(), added.begin(), added.end());
    endInsertRows();
}

QString ColorLineModel::Text(int row) const
{
    if (row < 0 || row >= rowCount())
        return {};
    return TextOf(m_lines[static_cast<std::size_t>(row)]);
}

QColor ColorLineModel::Colour(int row) const
{
    if (row < 0 || row >= rowCount())
        return {};
    const QRgb colour = m_lines[static_cast<std::size_t>(row)].colour;
    return colour == kNoColour ? QColor() : QColor::fromRgba(colour);
}

void ColorLineModel::SetColour(int row, const QColor& colour)
{
    if (row < 0 || row >= rowCount())
        return;
    m_lines[static_cast<std::size_t>(row)].colour = Packed(colour);
    const QModelIndex changed = index(row);
    Q_EMIT dataChanged(changed, changed, {kColourRole});
}

void ColorLineModel::Clear()
{
    beginResetModel();
    // Swapped out rather than cleared, so that the memory goes back too.
    std::string().swap(m_texts);
    std::deque<Line>().swap(m_lines);
    endResetModel();
}

bool ColorLineModel::Store(const QString& text, const QColor& colour, Line& line)
{
    const QByteArray utf8 = text.toUtf8();
    const std::size_t size = static_cast<std::size_t>(utf8.size());
    if (size > std::numeric_limits<std::uint32_t>::max() - m_texts.size())
        return false;
    line = {static_cast<std::uint32_t>(m_texts.size()), static_cast<std::uint32_t>(size),
            Packed(colour)};
    m_texts.append(utf8.constData(), size);
    return true;
}

QString ColorLineModel::TextOf(const Line& line) const
{
    return QString::fromUtf8(m_texts.data() + line.offset, static_cast<qsizetype>(line.length));
}
