#include "ui/kit/CAutoCompleteCombo.h"

#include <QKeyEvent>
#include <QLineEdit>

CAutoCompleteCombo::CAutoCompleteCombo(QWidget* parent) : QComboBox(parent)
{
    setEditable(true);
    setInsertPolicy(QComboBox::NoInsert);
    // Only this class completes.
    setCompleter(nullptr);
    // The combo box hands its keys to the edit directly, and the edit may have the focus
    // itself: both paths are watched.
    lineEdit()->installEventFilter(this);
    connect(lineEdit(), &QLineEdit::textEdited, this, &CAutoCompleteCombo::OnTextEdited);
}

bool CAutoCompleteCombo::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == lineEdit() && event->type() == QEvent::KeyPress)
        NoteKey(static_cast<QKeyEvent*>(event)->key());
    return QComboBox::eventFilter(watched, event);
}

void CAutoCompleteCombo::keyPressEvent(QKeyEvent* event)
{
    NoteKey(event->key());
    QComboBox::keyPressEvent(event);
}

void CAutoCompleteCombo::NoteKey(int key)
{
    m_bAutoComplete = key != Qt::Key_Delete && key != Qt::Key_Backspace;
}

void CAutoCompleteCombo::OnTextEdited(const QString& text)
{
    if (!m_bAutoComplete || text.isEmpty())
        return;
    const int found = findText(text, Qt::MatchStartsWith);
    if (found < 0)
        return;
    const QString entry = itemText(found);
    QLineEdit* edit = lineEdit();
    edit->setText(entry);
    edit->setSelection(text.size(), entry.size() - text.size());
}
