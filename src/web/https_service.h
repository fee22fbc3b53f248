// The HTTPS listener on localhost: credentials, the first free port of three on both loopback
// addresses, stop and start again (the desktop session's lock and unlock).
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

    // Tries port, port + 1 and port + 2; logs the port that serves. A port serves when it can be
    // had on 127.0.0.1 and on ::1 (only 127.0.0.1 where the machine has no ::1): browsers try
    // ::1 first for "localhost". False when none does.
    bool start(int port);
    // Closes the listening sockets; accepted requests are finished by the workers.
    void stop();
    bool running() const;
    // After stop(): waits up to `bound` for the workers to finish the requests they hold. False
    // when some still run (a component call that has not returned).
    bool waitUntilStopped(std::chrono::milliseconds bound) const;
    int servicePort() const { return servicePort_; }

    // Frees the credentials (shutdown).
    void releaseCredentials();

private:
    // One listening address: a server object of its own (the library binds one address per
    // object) and the thread that runs its accept loop.
    struct Listener {
        std::unique_ptr<httplib::SSLServer> server;
        std::thread thread;
    };

    bool listenOn(int port);
    std::unique_ptr<httplib::SSLServer> makeServer(bool ipv6);
    bool bind(httplib::SSLServer& server, const char* address, int port);
    bool serve(std::unique_ptr<httplib::SSLServer> server, Listener& listener);
    bool setUpTls(SSL_CTX& context);
    void joinListener();

    AppLogger& log_;
    RouteSetup routes_;
    X509Ptr cert_;
    EvpPkeyPtr key_;
    // Declared before the servers: it watches their connections until the last one ends.
    ConnectionGuard guard_;
    Listener ipv4_;
    Listener ipv6_;  // no server where the machine has no ::1
    std::atomic<int> servicePort_{0};
    // The socket the library made last for a bind (its options hook sees it); start() and its
    // binds run on one thread.
    int boundSocket_ = -1;
};

}  // namespace lumivane
