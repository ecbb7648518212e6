// The "curl" image provider of the screens: "image://curl/" followed by an
// HTTPS address shows the image found there (a peer's shared-file thumbnail),
// fetched and scaled on the application-wide thread pool.
#pragma once

#include <QQuickAsyncImageProvider>

#include <memory>

class CurlImageProviderResponse;
class KeyBook;

class CurlImageProvider : public QQuickAsyncImageProvider {
public:
    // With a book of keys, an image is fetched from a device only once it
    // shows the key pinned for the device that last answered at that address.
    explicit CurlImageProvider(std::shared_ptr<KeyBook> keys = nullptr) : m_keys(std::move(keys)) {}
    // id is the whole address after "image://curl/". The engine owns the answer.
    QQuickImageResponse *requestImageResponse(const QString &id, const QSize &requestedSize) override;

private:
    std::shared_ptr<KeyBook> m_keys;
};
