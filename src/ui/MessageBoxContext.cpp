/*
 * Turns a model's box request into one QVariantMap and emits it on the context's signals for the
 * screen to show; the screen later hands the chosen button's CallBack back to callBack().
 * boxRequest() builds the map used by every show helper, and showFolderBox() adds the folder
 * fields to it. The OK, warning, error and yes/no helpers only pick an icon and default labels
 * before calling showMessageBox(). Every helper returns without emitting when the context is null.
 */
#include "MessageBoxContext.h"

#include "AppSingleton.h"
#include "UiMetaTypes.h"

#include <QVariantList>

MessageBoxContext::MessageBoxContext(QObject *parent) : QObject(parent)
{
    registerUiMetaTypes();
}

MessageBoxContext::~MessageBoxContext()
{
    AppSingleton<MessageBoxContext>::release(this);
}

MessageBoxContext *MessageBoxContext::instance()
{
    return AppSingleton<MessageBoxContext>::instance();
}

void MessageBoxContext::callBack(MessageBoxContext::CallBack cb)
{
    if (cb.fn)
        cb.fn();
}

namespace {

QVariantMap boxRequest(const QString &title, const QString &msg, MessageBoxContext::Icon icon,
                       const QList<MessageBoxContext::ButtonDesc> &buttons, const QString &id)
{
    // The three lists stay index-parallel in the order the buttons are given: entry i of values,
    // names and cbs describes the same button. With showYesNoBox, for example, Yes is at 0 and No
    // at 1, so the screen can pair a clicked button with its callback.
    QVariantList values, names, cbs;
    for (const MessageBoxContext::ButtonDesc &b : buttons) {
        values.append(int(b.button));
        names.append(b.label);
        // Wrapping in QVariant relies on the Q_DECLARE_METATYPE for CallBack in the header.
        cbs.append(QVariant::fromValue(b.cb));
    }
    // The box reads markup (its own line breaks), and its texts carry other
    // devices' names and answers: those must show as they are, never as
    // markup or links.
    const auto plain = [](const QString &text) {
        // Escaping runs before the line-break swap, so the inserted <br/> stay markup while a sent
        // name like <b>x</b> shows literally; a\nb becomes a<br/>b.
        return text.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br/>"));
    };
    QVariantMap e;
    e.insert("title", plain(title));
    e.insert("msg", plain(msg));
    e.insert("icon", int(icon));
    e.insert("buttons", values);
    e.insert("buttonNames", names);
    e.insert("cbs", cbs);
    // A box with an empty id carries no "id" entry, and closeMessageBox, which skips empty ids,
    // can never close it.
    if (!id.isEmpty())
        e.insert("id", id);
    return e;
}

} // namespace

void showMessageBox(MessageBoxContext *ctx, const QString &title, const QString &msg, MessageBoxContext::Icon icon,
                    const QList<MessageBoxContext::ButtonDesc> &buttons, const QString &id)
{
    if (ctx)
        emit ctx->msgbox(boxRequest(title, msg, icon, buttons, id));
}

void showFolderBox(MessageBoxContext *ctx, const QString &title, const QString &msg, MessageBoxContext::Icon icon,
                   const QList<MessageBoxContext::ButtonDesc> &buttons, const QString &id, const QString &folder,
                   const MessageBoxContext::CallBack &change)
{
    if (!ctx)
        return;
    QVariantMap e = boxRequest(title, msg, icon, buttons, id);
    e.insert("folder", folder); // shown as plain text
    // The change callback rides apart from the button lists, so it is not counted among the box's
    // buttons.
    e.insert("changeFolder", QVariant::fromValue(change));
    emit ctx->msgbox(e);
}

void changeMessageBoxFolder(MessageBoxContext *ctx, const QString &id, const QString &folder)
{
    if (ctx)
        emit ctx->boxFolderChanged(id, folder);
}

void closeMessageBox(MessageBoxContext *ctx, const QString &id)
{
    if (ctx && !id.isEmpty())
        emit ctx->closeMsgbox(id);
}

void showOkBox(MessageBoxContext *ctx, const QString &title, const QString &msg, const MessageBoxContext::CallBack &cb,
               MessageBoxContext::Icon icon, const QString &label)
{
    // An empty label falls back to the translated "OK" in MessageBoxContext's context, and the box
    // gets exactly one OK button carrying cb.
    const QString text = label.isEmpty() ? MessageBoxContext::tr("OK") : label;
    showMessageBox(ctx, title, msg, icon, {{MessageBoxContext::OK, text, cb}});
}

void showWarningBox(MessageBoxContext *ctx, const QString &title, const QString &msg,
                    const MessageBoxContext::CallBack &cb, const QString &label)
{
    showOkBox(ctx, title, msg, cb, MessageBoxContext::Warning, label);
}

void showErrorBox(MessageBoxContext *ctx, const QString &title, const QString &msg,
                  const MessageBoxContext::CallBack &cb, const QString &label)
{
    showOkBox(ctx, title, msg, cb, MessageBoxContext::Error, label);
}

void showYesNoBox(MessageBoxContext *ctx, const QString &title, const QString &msg,
                  const MessageBoxContext::CallBack &yes, const MessageBoxContext::CallBack &no,
                  MessageBoxContext::Icon icon, const QString &yesLabel, const QString &noLabel)
{
    // Each empty label is replaced on its own, so a caller may set only one of the two; Yes is
    // listed before No.
    const QString yesText = yesLabel.isEmpty() ? MessageBoxContext::tr("Yes") : yesLabel;
    const QString noText = noLabel.isEmpty() ? MessageBoxContext::tr("No") : noLabel;
    showMessageBox(ctx, title, msg, icon,
                   {{MessageBoxContext::Yes, yesText, yes}, {MessageBoxContext::No, noText, no}});
}
