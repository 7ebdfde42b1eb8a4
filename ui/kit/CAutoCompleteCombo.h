#pragma once

#include <QComboBox>

// An editable combo box that completes what is typed with the first entry starting with it,
// leaving the completed part selected so that the next key replaces it.
class CAutoCompleteCombo : public QComboBox
{
    Q_OBJECT

public:
    explicit CAutoCompleteCombo(QWidget* parent = nullptr);

    bool AutoComplete() const { return m_bAutoComplete; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void NoteKey(int key);
    void OnTextEdited(const QString& text);

    // Off after Delete or Backspace, so that deleting the completion does not bring it back.
    bool m_bAutoComplete = true;
};
