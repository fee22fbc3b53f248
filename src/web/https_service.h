// The HTTPS listener on localhost: credentials, the first free port of three, stop and
// start again (the desktop session's lock and unlock).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <httplib.h>

#include "common/openssl_ptr.h"
#include "web/connection_limits.h"

namespace lumivane {

class AppLogger;

class HttpsService {
public:
    using RouteSetup = std::function<void(httplib::Server&)>;

    explicit HttpsService(AppLogger& log, ConnectionLimits limits = {});
    ~HttpsService();
    HttpsService(const HttpsService&) = delete;
    HttpsService& operator=(const HttpsService&) = delete;

    // Reads the certificate and key files (logging the missing or unreadable one) and returns
    // the certificate bytes. The server can start only when both decode.
    std::string loadCredentials(const std::string& certFile, const std::string& keyFile);
    bool hasCredentials() const { return cert_ && key_; }

    // Routes are registered on every server object the service makes.
    void setRoutes(RouteSetup setup) { routes_ = std::move(setup); }

    // Tries port, port + 1 and port + 2; logs the port that serves. False when none does.
    bool start(int port);
    // Closes the listening socket; accepted requests are finished by the workers.
    void stop();
    bool running() const;
    // After stop(): waits up to `bound` for the workers to finish the requests they hold. False
    // when some still run (a component call that has not returned).
    bool waitUntilStopped(std::chrono::milliseconds bound) const;
    int servicePort() const { return servicePort_; }

    // Frees the credentials (shutdown).
    void releaseCredentials();

private:
    bool listenOn(int port);
    bool setUpTls(SSL_CTX& context);
    void joinListener();

    AppLogger& log_;
    RouteSetup routes_;
    X509Ptr cert_;
    EvpPkeyPtr key_;
    // Declared before the server: it watches the server's connections until the last one ends.
    ConnectionGuard guard_;
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread listener_;
    std::atomic<int> servicePort_{0};
};

}  // namespace lumivane
