/*
 * Runs the openssl command to make the keys and certificates the tests share, and readies each
 * test's store and component. The key material is built at the first Pki::get() and serves the
 * whole program, while each test has its own home folder and binding. importUser relies on SetUp
 * having loaded the component.
 */
#include "capi_component.h"

namespace lumivane::test::capi {

const Pki& Pki::get()
{
    // Never deleted, so the paths stay good until the program ends. The CA comes first because
    // issue() signs with it.
    static const Pki* pki = [] {
        auto* p = new Pki();
        p->caKey = p->path("ca.key");
        p->caCert = p->path("ca.pem");
        openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", p->caKey, "-out", p->caCert, "-days", "30",
                 "-subj", "/CN=Capi Test CA/O=Lumivane Tests", "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
        std::tie(p->userCert, p->userKey) = p->issue("user", "/CN=Alice Example/O=Lumivane Tests");
        p->userPfx = p->path("user.pfx");
        openssl({"pkcs12", "-export", "-in", p->userCert, "-inkey", p->userKey, "-certfile", p->caCert, "-name",
                 "alice", "-passout", "pass:secret", "-out", p->userPfx});
        p->otherKey = p->path("other.key");
        openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", p->otherKey});
        return p;
    }();
    return *pki;
}

// Needs caCert and caKey. The name is the stem of the files written, so a repeated name replaces
// the earlier key and certificate.
std::pair<std::string, std::string> Pki::issue(const std::string& name, const std::string& subject) const
{
    const std::string key = path(name + ".key"), csr = path(name + ".csr"), cert = path(name + ".pem");
    const std::string ext = path(name + ".ext");
    writeFileAtomically(ext, "keyUsage=critical,digitalSignature,nonRepudiation,keyEncipherment\n"
                             "extendedKeyUsage=clientAuth,emailProtection\n");
    openssl({"req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", subject});
    openssl({"x509", "-req", "-in", csr, "-CA", caCert, "-CAkey", caKey, "-CAcreateserial", "-out", cert, "-days",
             "30", "-extfile", ext});
    return {cert, key};
}

void CapiComponentTest::SetUp()
{
    Pki::get();
    // Set before the load, so whenever the component reads HOME it finds this test's folder.
    environment_.set("HOME", home_.path());
    std::string error;
    ASSERT_EQ(binding_.load(componentFolder(), "VESKCapiATL.dll", error), 1) << error;
}

// A failed ASSERT here leaves only this helper; the calling test goes on.
void CapiComponentTest::importUser(int32_t flags)
{
    ASSERT_EQ(call(x::ImportPfxToIE, w(Pki::get().userPfx).c_str(), u"secret", u"", flags, 0), 0) << errorMessage();
    ASSERT_EQ(call(x::SelectSigner, u"CN=Alice", 0, 0), 0) << errorMessage();
}

}  // namespace lumivane::test::capi
