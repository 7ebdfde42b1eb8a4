#pragma once

#include "ui/kit/MessageBox.h"

#include <QStringList>

// Catches every message the client would show, as "caption|text", and answers OK.
class MessageCapture
{
public:
    explicit MessageCapture(QStringList& sink)
    {
        sink.clear();
        MessageBox::SetHook([&sink](const QString& caption, const QString& text) {
            sink << caption + "|" + text;
            return QMessageBox::Ok;
        });
    }
    ~MessageCapture() { MessageBox::SetHook({}); }
    MessageCapture(const MessageCapture&) = delete;
    MessageCapture& operator=(const MessageCapture&) = delete;
};
