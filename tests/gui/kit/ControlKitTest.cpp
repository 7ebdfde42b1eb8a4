/*
 * Qt Test suite for the UI kit widgets: the autocompleting combo box, the coloured list box with
 * its line limit and scrolling to follow new lines, the hyperlink label, the password and about
 * dialogs, the dialog registry's modal runs, and the showing of server text as plain text. Each
 * slot builds its own widgets. MessageBox and CHyperLink take static hooks, and cleanup clears
 * them after every test so that a lambda holding a test's locals by reference is never called
 * later. Data-driven tests pair a _data slot, which adds columns and rows, with a slot that
 * QFETCHes them. The modal tests schedule their steps with zero-delay timers because DoModal
 * blocks in a nested event loop.
 */
#include "tests/support/ServerText.h"
#include "ui/kit/CAutoCompleteCombo.h"
#include "ui/kit/CColorListBox.h"
#include "ui/kit/CHyperLink.h"
#include "ui/kit/DialogRegistry.h"
#include "ui/kit/MessageBox.h"
#include "ui/session/CAboutDlg.h"
#include "ui/session/CInputPswDlg.h"

#include <QEnterEvent>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QUrl>

namespace {

// One message box as caught by the MessageBox hook: its caption and its text.
struct Message
{
    QString caption;
    QString text;
};

// Whether image holds a pixel of exactly colour inside area.
bool HasPixel(const QImage& image, const QRect& area, const QColor& colour)
{
    // Clipping to the image keeps pixelColor in range when area reaches past the edge; comparing
    // rgb() leaves alpha out of the match.
    const QRect inside = area.intersected(image.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            if (image.pixelColor(x, y).rgb() == colour.rgb())
                return true;
    return false;
}

// Every line's text in order, read through GetText.
QStringList Texts(const CColorListBox& list)
{
    QStringList texts;
    for (int i = 0; i < list.GetCount(); ++i)
        texts << list.GetText(i);
    return texts;
}

// The colours as the delegate reads them, with no value for none.
QList<QColor> Colours(const CColorListBox& list)
{
    // When the delegate's role value and ItemColour differ, the entry becomes QColor(1, 1, 1, 1),
    // which no expected list holds, so the comparison fails on that line.
    QList<QColor> colours;
    for (int i = 0; i < list.GetCount(); ++i) {
        const QVariant colour = list.model()->index(i, 0).data(CColorListBox::kColourRole);
        colours << (colour.isValid() ? colour.value<QColor>() : QColor());
        if (colours.last() != list.ItemColour(i))
            colours.last() = QColor(1, 1, 1, 1); // the two ways disagree
    }
    return colours;
}

// A 28-pixel bold font makes the glyph strokes thick enough that sampled pixels land on text.
QFont LargeBoldFont(const QWidget& widget)
{
    QFont font = widget.font();
    font.setPixelSize(28);
    font.setBold(true);
    return font;
}

} // namespace

// QTest runs each private slot as a test case, in declaration order, and calls cleanup after each
// one.
class ControlKitTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void cleanup();

    void comboCompletesWithTheFirstMatchingEntry_data();
    void comboCompletesWithTheFirstMatchingEntry();
    void comboDeleteKeysStopCompletionUntilTheNextKey_data();
    void comboDeleteKeysStopCompletionUntilTheNextKey();
    void comboHasNoCompleterOfQt();

    void listAddAndInsertReturnIndexes();
    void listKeepsAColourPerLineAndBlackIsNone();
    void listInsertsBetweenColouredLines_data();
    void listInsertsBetweenColouredLines();
    void listAddsManyLinesInOneInsertion();
    void listKeepsTextsOfAnyScript();
    void listResetContentStartsAfresh();
    void listKeepsTheNewestUnderItsLimit_data();
    void listKeepsTheNewestUnderItsLimit();
    void listUnderALimitKeepsItsPlace_data();
    void listUnderALimitKeepsItsPlace();
    void listSelectsByMouseAndKeys();
    void listFollowsTheLastLineOnlyFromTheBottom_data();
    void listFollowsTheLastLineOnlyFromTheBottom();
    void listChoosesColoursByState_data();
    void listChoosesColoursByState();
    void listDrawsASelectedColouredLineInverted();

    void linkClickOpensTargetAndMarksVisited_data();
    void linkClickOpensTargetAndMarksVisited();
    void linkRightClickOpensNothing();
    void linkColourFollowsHoverAndVisited();
    void linkDrawsInItsCurrentColour();

    void messagesAndLinksShowTextAsItIs_data();
    void messagesAndLinksShowTextAsItIs();

    void passwordDialogReturnsTheTypedPassword_data();
    void passwordDialogReturnsTheTypedPassword();
    void aboutDialogShowsVersion();

    void secondDialogOfATemplateReturnsAtOnce();
    void hidingAndShowingAllLeavesTheModalRunRunning();
    void hidingAllTakesADialogsMessageBoxAlong();
};

// Tests install hooks whose lambdas capture their locals by reference; resetting both hooks here
// keeps the next test from calling a hook whose locals are gone.
void ControlKitTest::cleanup()
{
    MessageBox::SetHook(nullptr);
    CHyperLink::SetOpener(nullptr);
}

// ---- CAutoCompleteCombo

void ControlKitTest::comboCompletesWithTheFirstMatchingEntry_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("selected");
    QTest::addColumn<int>("cursor");

    // Columns: the keys typed, the whole edit text afterwards, the completed tail left selected,
    // and the cursor position. For "al", the edit shows all 13 characters of "alpha.example" and
    // selects "pha.example" so the next key overwrites it.
    QTest::newRow("prefix") << "al"
                            << "alpha.example"
                            << "pha.example" << 13;
    // Matching ignores case and takes the first entry in list order: "BE" matches both Beta
    // entries, shows "Beta.example" in the entry's own case, and selects "ta.example" with the
    // cursor at 12.
    QTest::newRow("other case, first of two") << "BE"
                                              << "Beta.example"
                                              << "ta.example" << 12;
    QTest::newRow("longer prefix picks the later entry") << "beta2"
                                                         << "beta2.example"
                                                         << ".example" << 13;
    // An exact match has no tail to select.
    QTest::newRow("whole entry") << "gamma"
                                 << "gamma"
                                 << "" << 5;
    QTest::newRow("no match keeps the typed text") << "x"
                                                   << "x"
                                                   << "" << 1;
    // "al" first completes to "alpha.example"; "x" then replaces the selected tail, and "alx"
    // matches nothing.
    QTest::newRow("typing over the completion to no match") << "alx"
                                                            << "alx"
                                                            << "" << 3;
}

void ControlKitTest::comboCompletesWithTheFirstMatchingEntry()
{
    QFETCH(QString, typed);
    QFETCH(QString, text);
    QFETCH(QString, selected);
    QFETCH(int, cursor);

    // The keys reach the edit through the combo box, or straight when the edit has focus.
    for (bool toEdit : {false, true}) {
        CAutoCompleteCombo combo;
        combo.addItems({"alpha.example", "Beta.example", "beta2.example", "gamma"});
        // Starting with no current item and an empty edit makes the first key complete from
        // scratch.
        combo.setCurrentIndex(-1);
        combo.clearEditText();
        QWidget* target = toEdit ? static_cast<QWidget*>(combo.lineEdit()) : &combo;

        QTest::keyClicks(target, typed);

        QCOMPARE(combo.currentText(), text);
        QCOMPARE(combo.lineEdit()->selectedText(), selected);
        QCOMPARE(combo.lineEdit()->cursorPosition(), cursor);
        // Completing fills only the edit text; the four items stay as they are.
        QCOMPARE(combo.count(), 4);
    }
}

void ControlKitTest::comboDeleteKeysStopCompletionUntilTheNextKey_data()
{
    QTest::addColumn<int>("key");
    QTest::newRow("Backspace") << int(Qt::Key_Backspace);
    QTest::newRow("Delete") << int(Qt::Key_Delete);
}

void ControlKitTest::comboDeleteKeysStopCompletionUntilTheNextKey()
{
    QFETCH(int, key);
    for (bool toEdit : {false, true}) {
        CAutoCompleteCombo combo;
        combo.addItems({"alpha.example", "beta.example"});
        combo.clearEditText();
        QWidget* target = toEdit ? static_cast<QWidget*>(combo.lineEdit()) : &combo;

        QTest::keyClicks(target, "al");
        QCOMPARE(combo.lineEdit()->selectedText(), QStringLiteral("pha.example"));
        QVERIFY(combo.AutoComplete());

        // With the tail selected, Backspace or Delete removes only the selection, leaving "al",
        // and switches completion off.
        QTest::keyClick(target, Qt::Key(key));
        QCOMPARE(combo.currentText(), QStringLiteral("al"));
        QVERIFY(!combo.lineEdit()->hasSelectedText());
        QVERIFY(!combo.AutoComplete());

        // Deleting one more typed character does not complete either.
        QTest::keyClick(target, Qt::Key_Backspace);
        QCOMPARE(combo.currentText(), QStringLiteral("a"));

        // The next ordinary key turns completion back on, and "al" completes again to the first
        // match.
        QTest::keyClicks(target, "l");
        QVERIFY(combo.AutoComplete());
        QCOMPARE(combo.currentText(), QStringLiteral("alpha.example"));
        QCOMPARE(combo.lineEdit()->selectedText(), QStringLiteral("pha.example"));
    }
}

void ControlKitTest::comboHasNoCompleterOfQt()
{
    CAutoCompleteCombo combo;
    // The combo is editable, completes by default, and neither it nor its edit has a QCompleter.
    QVERIFY(combo.isEditable());
    QVERIFY(combo.AutoComplete());
    QCOMPARE(combo.completer(), nullptr);
    QCOMPARE(combo.lineEdit()->completer(), nullptr);
}

// ---- CColorListBox

void ControlKitTest::listAddAndInsertReturnIndexes()
{
    CColorListBox list;
    // AddString returns the new line's index; InsertString returns the row it used, where -1
    // appends (3 here, after "a", "b" and "c"), and 9 or -2 are out of range, return -1 and add
    // nothing.
    QCOMPARE(list.AddString("a"), 0);
    QCOMPARE(list.AddString("c", Qt::red), 1);
    QCOMPARE(list.InsertString(1, "b"), 1);
    QCOMPARE(list.InsertString(-1, "d", Qt::blue), 3);
    QCOMPARE(list.InsertString(0, "start"), 0);
    QCOMPARE(list.InsertString(9, "past the end"), -1);
    QCOMPARE(list.InsertString(-2, "before the start"), -1);

    QCOMPARE(Texts(list), QStringList({"start", "a", "b", "c", "d"}));
    QCOMPARE(list.model()->rowCount(), 5);
    // GetText returns an empty string for an index past either end.
    QCOMPARE(list.GetText(5), QString());
    QCOMPARE(list.GetText(-1), QString());
    QVERIFY(list.uniformItemSizes());
}

void ControlKitTest::listKeepsAColourPerLineAndBlackIsNone()
{
    CColorListBox list;
    // Every line keeps its own colour; black and no colour both read back as an invalid colour,
    // and insertion at 0 shifts the earlier colours down with their lines.
    list.AddString("red", QColor(200, 0, 0));
    list.AddString("plain");
    list.AddString("black", Qt::black);
    list.InsertString(0, "green", QColor(0, 150, 0));

    QCOMPARE(list.ItemColour(0), QColor(0, 150, 0));
    QCOMPARE(list.ItemColour(1), QColor(200, 0, 0));
    QVERIFY(!list.ItemColour(2).isValid());
    QVERIFY(!list.ItemColour(3).isValid());

    // The view repaints a line on dataChanged only.
    QSignalSpy changed(list.model(), &QAbstractItemModel::dataChanged);
    list.SetItemColour(2, QColor(10, 20, 30));
    list.SetItemColour(1, Qt::black);
    QCOMPARE(list.ItemColour(2), QColor(10, 20, 30));
    QVERIFY(!list.ItemColour(1).isValid());
    QCOMPARE(list.ItemColour(0), QColor(0, 150, 0));
    QVERIFY(!list.ItemColour(7).isValid());
    list.SetItemColour(7, Qt::red); // no such line: nothing happens
    // Only the two valid SetItemColour calls emit dataChanged, for rows 2 and then 1; an index
    // past the end emits nothing.
    QCOMPARE(changed.size(), 2);
    QCOMPARE(changed[0].at(0).toModelIndex().row(), 2);
    QCOMPARE(changed[1].at(0).toModelIndex().row(), 1);
}

void ControlKitTest::listInsertsBetweenColouredLines_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<QColor>("colour");
    QTest::addColumn<int>("row");

    // Columns: the index passed, the colour, and the row the line should land on; -1 appends,
    // which gives row 4 after the four lines.
    QTest::newRow("first") << 0 << QColor(1, 2, 3) << 0;
    QTest::newRow("middle, coloured") << 2 << QColor(1, 2, 3) << 2;
    QTest::newRow("middle, plain") << 2 << QColor() << 2;
    QTest::newRow("middle, black") << 3 << QColor(Qt::black) << 3;
    QTest::newRow("at the end") << 4 << QColor(1, 2, 3) << 4;
    QTest::newRow("appended") << -1 << QColor(1, 2, 3) << 4;
}

void ControlKitTest::listInsertsBetweenColouredLines()
{
    QFETCH(int, index);
    QFETCH(QColor, colour);
    QFETCH(int, row);

    CColorListBox list;
    // The existing lines mix colours and one plain line, so an insertion that shifted colours
    // against their texts would show in the Colours comparison.
    QStringList texts{"l0", "l1", "l2", "l3"};
    QList<QColor> colours{QColor(200, 0, 0), QColor(), QColor(0, 0, 200), QColor(0, 200, 0)};
    for (int i = 0; i < texts.size(); ++i)
        list.AddString(texts[i], colours[i]);

    QCOMPARE(list.InsertString(index, "new", colour), row);

    texts.insert(row, "new");
    // Black is kept as no colour, so the expected list holds an invalid colour for it.
    colours.insert(row, colour == Qt::black ? QColor() : colour);
    QCOMPARE(Texts(list), texts);
    QCOMPARE(Colours(list), colours);
}

void ControlKitTest::listAddsManyLinesInOneInsertion()
{
    CColorListBox list;
    list.AddString("before", QColor(9, 9, 9));
    QSignalSpy inserted(list.model(), &QAbstractItemModel::rowsInserted);

    // Each non-empty AddStrings call is one insertion: "a" to "c" land in rows 1 to 3 with one
    // rowsInserted, the empty call emits nothing, "d" and "e" land in rows 4 and 5, and the last
    // AddString gives the third signal; a black batch stores no colour.
    list.AddStrings({"a", "b", "c"}, QColor(200, 0, 0));
    list.AddStrings({}, QColor(0, 0, 200));
    list.AddStrings({"d", "e"}, Qt::black);
    list.AddString("after");

    QCOMPARE(Texts(list), QStringList({"before", "a", "b", "c", "d", "e", "after"}));
    const QColor red(200, 0, 0);
    QCOMPARE(Colours(list),
             QList<QColor>({QColor(9, 9, 9), red, red, red, QColor(), QColor(), QColor()}));
    QCOMPARE(inserted.size(), 3);
    // rowsInserted carries the parent, the first row and the last row, so at(1) and at(2) are the
    // first and last rows.
    QCOMPARE(inserted[0].at(1).toInt(), 1);
    QCOMPARE(inserted[0].at(2).toInt(), 3);
    QCOMPARE(inserted[1].at(1).toInt(), 4);
    QCOMPARE(inserted[1].at(2).toInt(), 5);
}

void ControlKitTest::listKeepsTextsOfAnyScript()
{
    // Texts in several scripts, an empty string, a character outside the Basic Multilingual Plane
    // and a tab; each must come back unchanged.
    const QStringList texts{
        QStringLiteral("10.77.1.2 -> 10.77.1.1,协议类型UDP,收到时间:2026/12/12 17:16:13"),
        QString(),
        QStringLiteral("接收"),
        QStringLiteral("a\U0001F600b"),
        QStringLiteral("tab\there"),
        QStringLiteral("x")};
    CColorListBox list;
    // The first three go in through AddStrings and the rest through AddString, then a copy of the
    // first is inserted at 1, so all three ways of adding are checked.
    list.AddStrings(texts.mid(0, 3), QColor());
    for (const QString& text : texts.mid(3))
        list.AddString(text);
    list.InsertString(1, texts[0]);

    QStringList expected = texts;
    expected.insert(1, texts[0]);
    QCOMPARE(Texts(list), expected);
    for (int i = 0; i < expected.size(); ++i)
        QCOMPARE(list.model()->index(i, 0).data().toString(), expected[i]);
}

void ControlKitTest::listResetContentStartsAfresh()
{
    CColorListBox list;
    list.AddStrings({"a", "b", "c"}, Qt::red);
    QSignalSpy reset(list.model(), &QAbstractItemModel::modelReset);

    // ResetContent emits a single modelReset and empties texts and colours; the next AddString
    // starts again at index 0.
    list.ResetContent();

    QCOMPARE(reset.size(), 1);
    QCOMPARE(list.GetCount(), 0);
    QCOMPARE(list.model()->rowCount(), 0);
    QCOMPARE(list.GetText(0), QString());
    QVERIFY(!list.ItemColour(0).isValid());
    QCOMPARE(list.AddString("d"), 0);
    QCOMPARE(Texts(list), QStringList({"d"}));
    QCOMPARE(Colours(list), QList<QColor>({QColor()}));
}

void ControlKitTest::listKeepsTheNewestUnderItsLimit_data()
{
    QTest::addColumn<int>("limit");
    QTest::addColumn<QList<int>>("batches"); // 0 adds one line alone
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("kept");

    // A limit under 32 drops the exact overflow; above, a sixteenth of the limit at once.
    QTest::newRow("under the limit") << 10 << QList<int>{4, 5} << 8 << 9;
    QTest::newRow("at the limit") << 10 << QList<int>{10} << 8 << 10;
    QTest::newRow("one past") << 10 << QList<int>{10, 0} << 8 << 10;
    QTest::newRow("one past, in a chunk") << 64 << QList<int>{64, 0} << 8 << 61;
    QTest::newRow("a batch larger than the limit") << 10 << QList<int>{3, 25} << 8 << 10;
    QTest::newRow("line by line") << 32 << QList<int>(100, 0) << 8 << 32;
    // Some 2 MB of text: the texts of the dropped lines go block by block.
    QTest::newRow("long lines") << 300 << QList<int>(10, 100) << 2000 << 298;
    QTest::newRow("no limit") << 0 << QList<int>{50, 0, 50} << 8 << 101;
}

void ControlKitTest::listKeepsTheNewestUnderItsLimit()
{
    QFETCH(int, limit);
    QFETCH(QList<int>, batches);
    QFETCH(int, length);
    QFETCH(int, kept);

    CColorListBox list;
    list.SetMaxLines(limit);
    QSignalSpy dropped(&list, &CColorListBox::LinesDropped);
    // Lines added alone carry a colour of their own, batches none.
    QStringList all;
    QList<QColor> colours;
    // next appends a numbered text padded with 'x' to the row's length, records its expected
    // colour, and returns the text.
    const auto next = [&](const QColor& colour) {
        all << QStringLiteral("%1 ").arg(all.size()).leftJustified(length, QLatin1Char('x'));
        colours << colour;
        return all.last();
    };
    for (int batch : batches) {
        if (batch == 0) {
            // Each single line gets a red value from 1 to 200 that depends on its number, so a
            // colour moved onto the wrong line is caught.
            const QColor colour(1 + all.size() % 200, 0, 0);
            list.AddString(next(colour), colour);
            continue;
        }
        QStringList texts;
        for (int i = 0; i < batch; ++i)
            texts << next(QColor());
        list.AddStrings(texts, QColor());
    }

    QCOMPARE(list.GetCount(), kept);
    QCOMPARE(Texts(list), all.mid(all.size() - kept));
    QCOMPARE(Colours(list), colours.mid(colours.size() - kept));
    // GetDroppedCount and the last LinesDropped signal both carry the total dropped since the list
    // was made or last cleared, not the size of the last drop.
    const qint64 gone = all.size() - kept;
    QCOMPARE(list.GetDroppedCount(), gone);
    QCOMPARE(dropped.isEmpty() ? 0 : dropped.last().at(0).toLongLong(), gone);

    // A lower limit drops at once; clearing forgets the count.
    if (limit > 0) {
        // Halving the limit drops lines at once (10 becomes 5, for example), and the dropped count
        // grows by those lines too.
        list.SetMaxLines(limit / 2);
        QVERIFY(list.GetCount() <= limit / 2);
        QCOMPARE(Texts(list), all.mid(all.size() - list.GetCount()));
        QCOMPARE(list.GetDroppedCount(), qint64{all.size() - list.GetCount()});
    }
    list.ResetContent();
    QCOMPARE(list.GetDroppedCount(), 0);
    QCOMPARE(dropped.isEmpty() ? 0 : dropped.last().at(0).toLongLong(), 0);
    QCOMPARE(list.AddString("after"), 0);
    // ResetContent keeps the limit: it is still half the original, or 0 when there was no limit.
    QCOMPARE(list.GetMaxLines(), limit / 2);
}

void ControlKitTest::listUnderALimitKeepsItsPlace_data()
{
    QTest::addColumn<QString>("position");
    QTest::addColumn<bool>("bulk");
    QTest::addColumn<QString>("top"); // the first line shown at the end; empty: the end shown

    QTest::newRow("at the bottom") << "bottom" << false << QString();
    QTest::newRow("at the bottom, bulk") << "bottom" << true << QString();
    QTest::newRow("at line 200") << "200" << false << "200";
    QTest::newRow("at line 200, bulk") << "200" << true << "200";
    // Line 20 is dropped: the view shows the oldest line kept.
    QTest::newRow("at line 20") << "20" << true << "60";
}

void ControlKitTest::listUnderALimitKeepsItsPlace()
{
    QFETCH(QString, position);
    QFETCH(bool, bulk);
    QFETCH(QString, top);

    CColorListBox list;
    // After 300 lines, 64 more make 364; drops of 20 continue until at most 320 remain, so three
    // drops remove 60 lines and line "60" becomes the first.
    list.SetMaxLines(320); // drops 20 at a time
    list.resize(200, 120);
    list.show();
    QScrollBar* bar = list.verticalScrollBar();
    QStringList texts;
    for (int i = 0; i < 300; ++i)
        texts << QString::number(i);
    list.AddStrings(texts, QColor());
    // Letting events run first makes the layout set the scroll bar's range before the position is
    // set.
    QCoreApplication::processEvents();
    bar->setValue(position == "bottom" ? bar->maximum() : position.toInt());

    texts.clear();
    for (int i = 300; i < 364; ++i)
        texts << QString::number(i);
    if (bulk)
        list.AddStrings(texts, QColor());
    else
        for (const QString& text : texts)
            list.AddString(text);
    QCoreApplication::processEvents();

    QCOMPARE(list.GetDroppedCount(), 60);
    QCOMPARE(list.GetText(0), QStringLiteral("60"));
    // The line at the viewport's top-left corner is the first line shown.
    const QModelIndex shown = list.indexAt(QPoint(1, 1));
    if (top.isEmpty()) {
        QCOMPARE(bar->value(), bar->maximum());
        const QModelIndex last = list.model()->index(list.GetCount() - 1, 0);
        QVERIFY(list.viewport()->rect().contains(list.visualRect(last)));
    } else {
        QCOMPARE(shown.data().toString(), top);
    }
}

void ControlKitTest::listSelectsByMouseAndKeys()
{
    CColorListBox list;
    list.resize(200, 120);
    QStringList texts;
    for (int i = 0; i < 100; ++i)
        texts << QString::number(i);
    list.AddStrings(texts, QColor());
    list.show();
    list.setFocus();
    QCoreApplication::processEvents();
    QScrollBar* bar = list.verticalScrollBar();
    // Adding 100 lines to an empty list scrolled it to the end.
    QCOMPARE(bar->value(), bar->maximum()); // followed the lines in

    // The test uses the bar value as the top row, so row value + 1 is the second visible line.
    const QRect second = list.visualRect(list.model()->index(bar->value() + 1, 0));
    QVERIFY(list.viewport()->rect().contains(second));
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, second.center());
    QCOMPARE(list.currentIndex().row(), bar->value() + 1);
    QCOMPARE(list.selectionModel()->selectedIndexes(), {list.currentIndex()});

    // visible is the number of whole lines that fit in the viewport, so PageDown from row 1 should
    // land on 1 + visible.
    const int visible = list.viewport()->height() / second.height();
    const std::pair<Qt::Key, int> moves[] = {
        {Qt::Key_Home, 0}, {Qt::Key_Down, 1}, {Qt::Key_PageDown, 1 + visible}, {Qt::Key_End, 99}};
    for (const auto& [key, row] : moves) {
        QTest::keyClick(&list, key);
        QCOMPARE(list.currentIndex().row(), row);
        // After each key the current row is on screen, selected, and is the row found at its own
        // centre.
        QCOMPARE(list.indexAt(list.visualRect(list.currentIndex()).center()), list.currentIndex());
        QVERIFY(list.viewport()->rect().contains(list.visualRect(list.currentIndex())));
        QVERIFY(list.selectionModel()->isSelected(list.currentIndex()));
    }
}

void ControlKitTest::listFollowsTheLastLineOnlyFromTheBottom_data()
{
    QTest::addColumn<int>("before");
    QTest::addColumn<QString>("position");
    QTest::addColumn<bool>("bulk");
    QTest::addColumn<bool>("follows");

    // An empty list follows new lines; a list with lines follows only when scrolled fully down,
    // and one step above the bottom counts as not at the bottom.
    QTest::newRow("empty") << 0 << "top" << false << true;
    QTest::newRow("empty, bulk") << 0 << "top" << true << true;
    QTest::newRow("at the bottom") << 50 << "bottom" << false << true;
    QTest::newRow("at the bottom, bulk") << 50 << "bottom" << true << true;
    QTest::newRow("at the top") << 50 << "top" << false << false;
    QTest::newRow("one line up, bulk") << 50 << "one up" << true << false;
}

void ControlKitTest::listFollowsTheLastLineOnlyFromTheBottom()
{
    QFETCH(int, before);
    QFETCH(QString, position);
    QFETCH(bool, bulk);
    QFETCH(bool, follows);

    CColorListBox list;
    list.resize(200, 120);
    list.show();
    QScrollBar* bar = list.verticalScrollBar();
    for (int i = 0; i < before; ++i)
        list.AddString(QString::number(i));
    QCoreApplication::processEvents();
    if (position == "bottom")
        bar->setValue(bar->maximum());
    else if (position == "one up")
        bar->setValue(bar->maximum() - 1);
    else
        bar->setValue(0);
    const int value = bar->value();
    const int maximum = bar->maximum();

    QStringList added;
    for (int i = 0; i < 50; ++i)
        added << QStringLiteral("new %1").arg(i);
    if (bulk)
        list.AddStrings(added, QColor());
    else
        for (const QString& text : added)
            list.AddString(text);
    QCoreApplication::processEvents();

    // Fifty new lines always grow the range; the bar moves to the new maximum only when following,
    // and otherwise keeps its value.
    QVERIFY(bar->maximum() > maximum);
    QCOMPARE(bar->value(), follows ? bar->maximum() : value);
    const QModelIndex last = list.model()->index(list.GetCount() - 1, 0);
    QCOMPARE(list.viewport()->rect().contains(list.visualRect(last)), follows);
}

void ControlKitTest::listChoosesColoursByState_data()
{
    QTest::addColumn<QColor>("own");
    QTest::addColumn<bool>("selected");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QColor>("text");
    QTest::addColumn<QColor>("background");

    // The palette colours are all different, so each expected value shows which role was chosen. A
    // selected coloured line inverts its colour for the text, 255 minus each component (200, 30,
    // 40 gives 55, 225, 215), and uses the colour itself as background; disabled lines always use
    // the disabled text colour.
    const QColor text(1, 2, 3), highlightedText(4, 5, 6), highlight(7, 8, 9), grey(10, 11, 12);
    const QColor none;
    QTest::newRow("plain") << none << false << true << text << none;
    QTest::newRow("plain selected") << none << true << true << highlightedText << highlight;
    QTest::newRow("black is plain")
        << QColor(Qt::black) << true << true << highlightedText << highlight;
    QTest::newRow("coloured") << QColor(200, 30, 40) << false << true << QColor(200, 30, 40)
                              << none;
    QTest::newRow("coloured selected")
        << QColor(200, 30, 40) << true << true << QColor(55, 225, 215) << QColor(200, 30, 40);
    QTest::newRow("coloured disabled") << QColor(200, 30, 40) << false << false << grey << none;
    QTest::newRow("plain disabled") << none << false << false << grey << none;
}

void ControlKitTest::listChoosesColoursByState()
{
    QFETCH(QColor, own);
    QFETCH(bool, selected);
    QFETCH(bool, enabled);
    QFETCH(QColor, text);
    QFETCH(QColor, background);

    QPalette palette;
    palette.setColor(QPalette::Text, QColor(1, 2, 3));
    palette.setColor(QPalette::HighlightedText, QColor(4, 5, 6));
    palette.setColor(QPalette::Highlight, QColor(7, 8, 9));
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor(10, 11, 12));

    // ChooseColours is static, so the choice is checked without a widget or painting.
    const CColorListBox::LineColours colours =
        CColorListBox::ChooseColours(own, selected, enabled, palette);
    QCOMPARE(colours.text, text);
    // An invalid background means no background of its own; only its validity is compared then.
    QCOMPARE(colours.background.isValid(), background.isValid());
    if (background.isValid())
        QCOMPARE(colours.background, background);
}

void ControlKitTest::listDrawsASelectedColouredLineInverted()
{
    const QColor colour(200, 30, 40);
    // 255 minus each component of colour.
    const QColor inverse(55, 225, 215);
    CColorListBox list;
    list.setFont(LargeBoldFont(list));
    list.resize(300, 200);
    list.AddString("plain line");
    list.AddString("MMMM", colour);
    list.AddString("WWWW", colour);
    list.selectionModel()->select(list.model()->index(1, 0), QItemSelectionModel::Select);
    list.show();

    const QImage image = list.viewport()->grab().toImage();
    const QRect selected = list.visualRect(list.model()->index(1, 0));
    const QRect unselected = list.visualRect(list.model()->index(2, 0));
    // Both lines have the same height, so the same offsets sample comparable spots.
    QCOMPARE(selected.height(), unselected.height());

    // Right of the text the selected line shows its colour, the other line does not.
    QCOMPARE(image.pixelColor(selected.right() - 5, selected.center().y()).rgb(), colour.rgb());
    QVERIFY(image.pixelColor(unselected.right() - 5, unselected.center().y()).rgb() !=
            colour.rgb());
    // The inverted colour shows up only on the selected line, while the unselected coloured line
    // still draws its text in its own colour.
    QVERIFY(HasPixel(image, selected, inverse));
    QVERIFY(!HasPixel(image, unselected, inverse));
    QVERIFY(HasPixel(image, unselected, colour));
}

// ---- CHyperLink

void ControlKitTest::linkClickOpensTargetAndMarksVisited_data()
{
    QTest::addColumn<bool>("opens");
    QTest::addColumn<int>("messages");
    // Columns: whether the opener succeeds, and how many message boxes the click should raise.
    QTest::newRow("opened") << true << 0;
    QTest::newRow("cannot open") << false << 1;
}

void ControlKitTest::linkClickOpensTargetAndMarksVisited()
{
    QFETCH(bool, opens);
    QFETCH(int, messages);
    QList<QUrl> opened;
    // The opener hook takes the place of opening the URL, records it and returns the row's result.
    CHyperLink::SetOpener([&](const QUrl& url) {
        opened << url;
        return opens;
    });
    QList<Message> shown;
    // The hook catches each message box and answers Ok without showing a window.
    MessageBox::SetHook([&](const QString& caption, const QString& text) {
        shown << Message{caption, text};
        return QMessageBox::Ok;
    });

    CHyperLink link(QStringLiteral("访问网站"));
    link.SetLink("www.varnek.example", QColor(1, 1, 200), QColor(100, 0, 100), QColor(200, 1, 1),
                 true);
    link.resize(120, 20);
    QCOMPARE(link.cursor().shape(), Qt::PointingHandCursor);
    QVERIFY(!link.IsVisited());

    QTest::mouseClick(&link, Qt::LeftButton);

    QCOMPARE(opened, QList<QUrl>({QUrl("http://www.varnek.example")}));
    QCOMPARE(shown.size(), messages);
    if (messages) {
        QCOMPARE(shown[0].caption, QStringLiteral("QelClient"));
        QCOMPARE(shown[0].text, QStringLiteral("提供的超级链接或者制定的文件无法执行"));
    }
    QVERIFY(link.IsVisited());
    QCOMPARE(link.TextColour(), QColor(100, 0, 100));
}

void ControlKitTest::linkRightClickOpensNothing()
{
    int opened = 0;
    CHyperLink::SetOpener([&](const QUrl&) {
        ++opened;
        return true;
    });
    CHyperLink link(QStringLiteral("link"));
    link.SetLink("www.varnek.example", Qt::blue, Qt::magenta, Qt::red, true);
    link.resize(80, 20);

    // Only the left button opens the link and marks it visited.
    QTest::mouseClick(&link, Qt::RightButton);

    QCOMPARE(opened, 0);
    QVERIFY(!link.IsVisited());
}

void ControlKitTest::linkColourFollowsHoverAndVisited()
{
    CHyperLink::SetOpener([](const QUrl&) { return true; });
    CHyperLink link(QStringLiteral("link"));
    link.resize(80, 20);
    const QPointF inside(5, 5);

    // Before SetLink: blue, purple when visited, red under the mouse.
    QCOMPARE(link.TextColour(), QColor(0, 0, 255));
    // An enter event alone sets hovering, and a leave event clears it.
    QEnterEvent enter(inside, link.mapToGlobal(inside), link.mapToGlobal(inside));
    QCoreApplication::sendEvent(&link, &enter);
    QVERIFY(link.IsHovering());
    QCOMPARE(link.TextColour(), QColor(255, 0, 0));
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(&link, &leave);
    QVERIFY(!link.IsHovering());
    QCOMPARE(link.TextColour(), QColor(0, 0, 255));

    // SetLink's three colours serve as normal, visited and hover, as the checks below show; a
    // mouse move inside the link also sets hovering.
    link.SetLink("www.varnek.example", QColor(1, 1, 1), QColor(2, 2, 2), QColor(3, 3, 3), false);
    QCOMPARE(link.TextColour(), QColor(1, 1, 1));
    QMouseEvent move(QEvent::MouseMove, inside, link.mapToGlobal(inside), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&link, &move);
    QCOMPARE(link.TextColour(), QColor(3, 3, 3));
    QCoreApplication::sendEvent(&link, &leave);
    QCOMPARE(link.TextColour(), QColor(1, 1, 1));

    // Visited wins over hovering.
    QTest::mouseClick(&link, Qt::LeftButton, {}, inside.toPoint());
    QCOMPARE(link.TextColour(), QColor(2, 2, 2));
    QCoreApplication::sendEvent(&link, &enter);
    QVERIFY(link.IsHovering());
    QCOMPARE(link.TextColour(), QColor(2, 2, 2));
}

void ControlKitTest::linkDrawsInItsCurrentColour()
{
    CHyperLink link(QStringLiteral("MMMM"));
    link.setFont(LargeBoldFont(link));
    link.SetLink("www.varnek.example", QColor(20, 40, 220), QColor(120, 20, 120),
                 QColor(230, 20, 20), true);
    // The size hint plus a margin leaves room for the whole text to be drawn.
    link.resize(link.sizeHint() + QSize(10, 10));

    const QImage normal = link.grab().toImage();
    // Normally the text is drawn in the link colour only; while hovering, in the hover colour
    // only.
    QVERIFY(HasPixel(normal, normal.rect(), QColor(20, 40, 220)));
    QVERIFY(!HasPixel(normal, normal.rect(), QColor(230, 20, 20)));

    QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
    QCoreApplication::sendEvent(&link, &enter);
    const QImage hover = link.grab().toImage();
    QVERIFY(HasPixel(hover, hover.rect(), QColor(230, 20, 20)));
    QVERIFY(!HasPixel(hover, hover.rect(), QColor(20, 40, 220)));
}

// ---- CInputPswDlg, CAboutDlg

void ControlKitTest::passwordDialogReturnsTheTypedPassword_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("typed");
    QTest::addColumn<bool>("accepted");
    // Columns: the password, whether it is typed key by key or set directly, and whether OK closes
    // the dialog; the Chinese password is set directly.
    QTest::newRow("typed") << "s3cret!" << true << true;
    QTest::newRow("Chinese") << "密码口令" << false << true;
    QTest::newRow("empty") << "" << true << true;
    QTest::newRow("closed without OK") << "s3cret" << true << false;
}

void ControlKitTest::passwordDialogReturnsTheTypedPassword()
{
    QFETCH(QString, password);
    QFETCH(bool, typed);
    QFETCH(bool, accepted);

    CInputPswDlg dialog;
    // The password dialog is not a CCommonDlg.
    QVERIFY(!qobject_cast<CCommonDlg*>(&dialog));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("输入密码"));
    QVERIFY(!dialog.windowIcon().isNull());
    QStringList labels;
    for (const QLabel* label : dialog.findChildren<QLabel*>())
        labels << label->text();
    QVERIFY(labels.contains(QStringLiteral("客户端被锁定，请使用登录密码解锁")));
    QVERIFY(labels.contains(QStringLiteral("密码:")));
    // The edit and the OK button are found by their object names.
    auto* edit = dialog.findChild<QLineEdit*>(QStringLiteral("1019"));
    auto* ok = dialog.findChild<QPushButton*>(QStringLiteral("1"));
    QVERIFY(edit && ok);
    QCOMPARE(edit->echoMode(), QLineEdit::Password);
    QCOMPARE(ok->text(), QStringLiteral("确定"));
    QVERIFY(ok->isDefault());
    dialog.show();

    if (typed)
        QTest::keyClicks(edit, password);
    else
        edit->setText(password);
    if (accepted)
        QTest::mouseClick(ok, Qt::LeftButton);
    else
        dialog.reject();

    QCOMPARE(dialog.result(), accepted ? int(QDialog::Accepted) : int(QDialog::Rejected));
    // Password returns the text only when the dialog was accepted; rejecting gives an empty
    // string.
    QCOMPARE(dialog.Password(), accepted ? password : QString());
}

void ControlKitTest::aboutDialogShowsVersion()
{
    CAboutDlg dialog;
    QCOMPARE(dialog.GetTemplateId(), 100);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("关于 QelClient"));
    QStringList texts;
    bool hasIcon = false;
    for (const QLabel* label : dialog.findChildren<QLabel*>()) {
        texts << label->text();
        hasIcon = hasIcon || !label->pixmap().isNull();
    }
    QVERIFY(texts.contains(QStringLiteral("QelClient 3.1 版")));
    QVERIFY(hasIcon);

    auto* ok = dialog.findChild<QPushButton*>(QStringLiteral("1"));
    QVERIFY(ok);
    QCOMPARE(ok->text(), QStringLiteral("确定"));
    dialog.show();
    QTest::mouseClick(ok, Qt::LeftButton);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QVERIFY(!dialog.isVisible());
}

// ---- DialogRegistry and CCommonDlg::DoModal

void ControlKitTest::secondDialogOfATemplateReturnsAtOnce()
{
    CAboutDlg first;
    int secondResult = -1;
    bool firstOpenMeanwhile = false;
    // The timer fires inside the first dialog's modal loop, while the registry has About open; the
    // second DoModal must return kAlreadyOpen at once, and its done(7) timer, owned by the second
    // dialog, goes with it when it is destroyed.
    QTimer::singleShot(0, &first, [&] {
        firstOpenMeanwhile = DialogRegistry::Instance().IsOpen(DialogId::About);
        CAboutDlg second;
        // Ends a modal run the second dialog should never have started.
        QTimer::singleShot(0, &second, [&second] { second.done(7); });
        secondResult = second.DoModal();
        first.done(QDialog::Accepted);
    });

    const int firstResult = first.DoModal();

    QVERIFY(firstOpenMeanwhile);
    QCOMPARE(secondResult, CCommonDlg::kAlreadyOpen);
    QCOMPARE(firstResult, int(QDialog::Accepted));
    // Once the first run ends, the registry no longer lists About as open.
    QVERIFY(!DialogRegistry::Instance().IsOpen(DialogId::About));
}

void ControlKitTest::hidingAndShowingAllLeavesTheModalRunRunning()
{
    CAboutDlg dialog;
    bool returned = false;
    bool hiddenWhileRunning = false;
    bool runningAfterHideAndShow = false;
    bool shownAgain = false;

    // Each step in its own turn of the loop, so that a loop ended by hiding would return
    // before the next step.
    QTimer::singleShot(0, &dialog, [&] {
        DialogRegistry::Instance().HideAll();
        hiddenWhileRunning = !dialog.isVisible();
        QTimer::singleShot(0, &dialog, [&] {
            DialogRegistry::Instance().ShowAll();
            QTimer::singleShot(0, &dialog, [&] {
                runningAfterHideAndShow = !returned;
                shownAgain = dialog.isVisible();
                dialog.accept();
            });
        });
    });

    // DoModal must keep running through HideAll and ShowAll and return the Accepted set in the
    // last step.
    const int result = dialog.DoModal();
    returned = true;

    QVERIFY(hiddenWhileRunning);
    QVERIFY(runningAfterHideAndShow);
    QVERIFY(shownAgain);
    QCOMPARE(result, int(QDialog::Accepted));
}

void ControlKitTest::hidingAllTakesADialogsMessageBoxAlong()
{
    CAboutDlg dialog;
    QMessageBox::StandardButton answer = QMessageBox::NoButton;
    bool answered = false;
    bool bothHidden = false;
    bool stillAsking = false;
    bool bothShownAgain = false;

    // This step runs in the dialog's modal loop; it queues the next step and then opens a message
    // box, whose own loop runs that step.
    QTimer::singleShot(0, &dialog, [&] {
        // Runs inside the message box's loop.
        QTimer::singleShot(0, &dialog, [&] {
            // A QPointer turns null if the box is deleted, so the later step never touches a
            // destroyed box.
            QPointer<QMessageBox> box = dialog.findChild<QMessageBox*>();
            if (!box || !box->isVisible())
                return;
            // HideAll must hide the message box that belongs to the dialog along with the dialog.
            DialogRegistry::Instance().HideAll();
            bothHidden = !box->isVisible() && !dialog.isVisible();
            QTimer::singleShot(0, &dialog, [&, box] {
                // The box must still be waiting for an answer while everything is hidden.
                stillAsking = !answered;
                DialogRegistry::Instance().ShowAll();
                bothShownAgain = box && box->isVisible() && dialog.isVisible();
                if (box)
                    QTest::mouseClick(box->button(QMessageBox::Yes), Qt::LeftButton);
            });
        });
        // Blocks in the message box's loop until the queued step clicks Yes.
        answer = MessageBox::Show(&dialog, QStringLiteral("QelClient"), QStringLiteral("?"),
                                  QMessageBox::Yes | QMessageBox::No);
        answered = true;
        dialog.accept();
    });

    QCOMPARE(dialog.DoModal(), int(QDialog::Accepted));
    QVERIFY(bothHidden);
    QVERIFY(stillAsking);
    QVERIFY(bothShownAgain);
    QCOMPARE(answer, QMessageBox::Yes);
}

// ---- Texts from the server

void ControlKitTest::messagesAndLinksShowTextAsItIs_data()
{
    // The rows come from the shared server-text helper, with the text to show in the "text"
    // column.
    AddServerTextRows();
}

void ControlKitTest::messagesAndLinksShowTextAsItIs()
{
    QFETCH(QString, text);
    MessageBoxReader reader;
    // MessageBoxReader records the boxes shown; the text must come through unchanged and as plain
    // text, so no markup in it is interpreted.
    MessageBox::Show(nullptr, QStringLiteral("QelClient"), text);
    QCOMPARE(reader.Boxes().size(), 1);
    QCOMPARE(reader.Boxes()[0].text, text);
    QCOMPARE(reader.Boxes()[0].format, Qt::PlainText);

    CHyperLink link(text);
    // The hyperlink shows the same text unchanged and as plain text.
    QCOMPARE(link.text(), text);
    QCOMPARE(link.textFormat(), Qt::PlainText);
}

// QTEST_MAIN creates the application and runs the slots; the moc include is needed because the
// Q_OBJECT class is declared in this file.
QTEST_MAIN(ControlKitTest)
#include "ControlKitTest.moc"
