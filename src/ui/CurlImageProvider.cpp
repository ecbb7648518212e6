/*
 * Makes one response per requested image, passing on the key book, and starts it on the global
 * thread pool.
 */
#include "CurlImageProvider.h"

#include "CurlImageProviderResponse.h"

#include <QThreadPool>

QQuickImageResponse *CurlImageProvider::requestImageResponse(const QString &id, const QSize &requestedSize)
{
    auto *response = new CurlImageProviderResponse(id, requestedSize, m_keys);
    QThreadPool::globalInstance()->start(response, 0);
    return response;
}
