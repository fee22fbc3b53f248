#include "web/https_service.h"

#include <chrono>

#include "app/logger.h"
#include "platform/files.h"
#include "platform/sockets.h"

namespace lumivane {
namespace {

// TLS 1.2 and 1.3 only, and only suites with an ephemeral key exchange and an AEAD cipher: no
// static RSA key exchange, no CBC. TLS 1.3's suites are all of that kind.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kTls13Suites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

std::optional<std::string> readCredentialFile(const std::string& path, const char* missingText,
                                              const char* unreadableText, AppLogger& log) {
    if (!fileExists(path)) {
        log.logError(missingText);
        return std::nullopt;
    }
    auto bytes = readWholeFile(path);
    if (!bytes) log.logError(unreadableText);
    return bytes;
}

}  // namespace

HttpsService::HttpsService(AppLogger& log, ConnectionLimits limits) : log_(log), guard_(log, limits) {
    // A request's body is one large block: it goes back to the system with the request.
    keepLargeBlocksOutOfHeaps();
}

HttpsService::~HttpsService() {
    stop();
    joinListener();
}

std::string HttpsService::loadCredentials(const std::string& certFile, const std::string& keyFile) {
    const auto cert = readCredentialFile(certFile, "資源檔(IDR_LOCAL_CERT)不存在 !", "載入資源檔(IDR_LOCAL_CERT)失敗 !", log_);
    const auto key = readCredentialFile(keyFile, "資源檔(IDR_LOCAL_KEY)不存在 !", "載入資源檔(IDR_LOCAL_KEY)失敗 !", log_);
    if (cert && key && !cert->empty() && !key->empty()) {
        const BioPtr certBio = memoryBio(*cert);
        const BioPtr keyBio = memoryBio(*key);
        cert_.reset(d2i_X509_bio(certBio.get(), nullptr));
        key_.reset(d2i_PrivateKey_bio(keyBio.get(), nullptr));
        if (cert_ && key_ && X509_check_private_key(cert_.get(), key_.get()) != 1) {
            cert_.reset();
            key_.reset();
        }
    }
    return cert.value_or(std::string());
}

bool HttpsService::running() const { return ipv4_.server && ipv4_.server->is_running(); }

bool HttpsService::start(int port) {
    if (!hasCredentials()) return false;
    for (int i = 0; i < 3 && !running(); ++i) {
        servicePort_ = port + i;
        if (listenOn(servicePort_)) log_.logDebugInt("https 服務已經啟動, port", servicePort_);
    }
    return running();
}

// Binds both addresses on this thread, so that a port taken on either is known at once, then
// serves each on a listener thread. The library cannot start a stopped server again, so every
// start makes new server objects. The addresses are literal: "localhost" would bind whichever
// address the resolver happens to give first.
bool HttpsService::listenOn(int port) {
    joinListener();
    ipv6_.server.reset();  // a machine that lost ::1 since the last start serves IPv4 alone
    auto ipv4 = makeServer(false);
    if (!ipv4 || !bind(*ipv4, "127.0.0.1", port)) return false;
    std::unique_ptr<httplib::SSLServer> ipv6;
    if (ipv6LoopbackAvailable()) {
        ipv6 = makeServer(true);
        if (!ipv6 || !bind(*ipv6, "::1", port)) {
            // The library closes a bound socket only when its accept loop ends: run it and end
            // it, so that the IPv4 port is free again before the next one is tried.
            Listener released;
            serve(std::move(ipv4), released);
            if (released.server) released.server->stop();
            if (released.thread.joinable()) released.thread.join();
            return false;
        }
    }
    const bool served = serve(std::move(ipv4), ipv4_) && (!ipv6 || serve(std::move(ipv6), ipv6_));
    if (!served) joinListener();
    return served;
}

// Binds and listens; the library listens with a queue of 5 connections, which the socket's
// options hook (the socket it made) lets us lengthen once it listens.
bool HttpsService::bind(httplib::SSLServer& server, const char* address, int port) {
    boundSocket_ = -1;
    const bool bound = server.bind_to_port(address, port);
    if (bound && boundSocket_ >= 0) lengthenListenQueue(boundSocket_);
    boundSocket_ = -1;
    return bound;
}

std::unique_ptr<httplib::SSLServer> HttpsService::makeServer(bool ipv6) {
    auto server = std::make_unique<httplib::SSLServer>([this](SSL_CTX& context) { return setUpTls(context); });
    if (!server->is_valid()) return nullptr;
    // The library's default adds SO_REUSEPORT, which would let another program listen beside it.
    // Each socket the library makes to bind is noted, so that bind() finds the one that listens.
    server->set_socket_options([this, ipv6](auto fd) {
        useAddressExclusively(static_cast<int>(fd));
        if (ipv6) acceptIpv6Only(static_cast<int>(fd));
        boundSocket_ = static_cast<int>(fd);
    });
    guard_.attach(*server);
    // Without it a kept-alive request waits for the client's delayed acknowledgement (~40 ms).
    server->set_tcp_nodelay(true);
    if (routes_) routes_(*server);
    return server;
}

// Runs the accept loop of a bound server on its own thread.
bool HttpsService::serve(std::unique_ptr<httplib::SSLServer> server, Listener& listener) {
    listener.server = std::move(server);
    httplib::SSLServer* serving = listener.server.get();
    listener.thread = std::thread([serving] { serving->listen_after_bind(); });
    // The library reports running once its accept loop has begun.
    for (int waited = 0; !serving->is_running() && waited < 2000; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return serving->is_running();
}

bool HttpsService::setUpTls(SSL_CTX& context) {
    SSL_CTX_set_options(&context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    if (SSL_CTX_set_min_proto_version(&context, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(&context, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(&context, kTls12Ciphers) != 1 || SSL_CTX_set_ciphersuites(&context, kTls13Suites) != 1 ||
        SSL_CTX_use_certificate(&context, cert_.get()) != 1 || SSL_CTX_use_PrivateKey(&context, key_.get()) != 1) {
        return false;
    }
    guard_.attach(context);
    return true;
}

void HttpsService::stop() {
    for (Listener* listener : {&ipv4_, &ipv6_}) {
        if (listener->server && listener->server->is_running()) listener->server->stop();
    }
}

// The library reports running until its workers have ended, after the listening socket is closed.
bool HttpsService::waitUntilStopped(std::chrono::milliseconds bound) const {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void HttpsService::joinListener() {
    for (Listener* listener : {&ipv4_, &ipv6_}) {
        if (listener->thread.joinable()) {
            if (listener->server) listener->server->stop();
            listener->thread.join();
        }
    }
}

void HttpsService::releaseCredentials() {
    stop();
    joinListener();
    ipv4_.server.reset();
    ipv6_.server.reset();
    cert_.reset();
    key_.reset();
}

}  // namespace lumivane
