/*
 * Runs the callbacks that carry a user's input back to the model that asked for it, and turns a
 * picked folder, given as a URL or as text, into a local path.
 */
#include "InputCallbackModel.h"

#include "AppSingleton.h"
#include "UiMetaTypes.h"

#include <QUrl>

InputCallbackModel::InputCallbackModel(QObject *parent) : QObject(parent)
{
    registerUiMetaTypes();
}

InputCallbackModel::~InputCallbackModel()
{
    AppSingleton<InputCallbackModel>::release(this);
}

InputCallbackModel *InputCallbackModel::instance()
{
    return AppSingleton<InputCallbackModel>::instance();
}

void InputCallbackModel::callback(InputCallbackModel::Callback cb, QVariantList params)
{
    if (cb.fn)
        cb.fn(params);
}

QString InputCallbackModel::localFolder(const QVariant &picked)
{
    const QUrl url = picked.toUrl();
    if (url.isLocalFile())
        return url.toLocalFile();
    const QString text = picked.toString();
    const QUrl parsed(text);
    return parsed.isLocalFile() ? parsed.toLocalFile() : text;
}
