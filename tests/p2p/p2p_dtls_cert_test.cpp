// The DTLS certificate checked by an independent reader: the openssl tool.
#include "p2p/p2p_log.h"
#include "p2p/util/dtls_cert.h"

#include "p2p_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace
{

// Lowercases the openssl fingerprint, since the library's output is compared in lowercase.
std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Drops trailing CR and LF. A string made only of line breaks becomes empty, because npos + 1
// wraps to 0.
std::string trim(const std::string& s)
{
    return s.substr(0, s.find_last_not_of("\r\n") + 1);
}

// The sizes are in/out arguments: they start as the buffer capacity, and the generators overwrite
// them with the bytes used, including the terminating NUL.
struct KeyAndCert {
    std::vector<char> key = std::vector<char>(8192);
    std::vector<char> cert = std::vector<char>(8192);
    uint32_t key_size = 8192;
    uint32_t cert_size = 8192;
};

class P2pDtlsCert : public ::testing::Test
{
protected:
    // The log file is attached before the key and certificate are generated, so everything the
    // generators log lands in the file the second test reads.
    void SetUp() override
    {
        // Everything the generator logs, down to TRACE, goes to a file we read.
        log_fp_ = fopen(dir_.file("p2p.log").c_str(), "w");
        ASSERT_NE(log_fp_, nullptr);
        ravu_p2p_log_set_quiet(1);
        ravu_p2p_log_set_level(RAVU_P2P_LOG_TRACE);
        ravu_p2p_log_set_fp(log_fp_);
        ASSERT_EQ(ravu_p2p_misc_generate_pkey(kc_.key.data(), &kc_.key_size), 0);
        ASSERT_EQ(ravu_p2p_misc_generate_cert(kc_.key.data(), kc_.key_size, kc_.cert.data(), &kc_.cert_size),
                  0);
        ravu_test::write_file(dir_.file("key.pem"), kc_.key.data());
        ravu_test::write_file(dir_.file("cert.pem"), kc_.cert.data());
    }
    // Detaches the file from the logger before closing it, so the library never writes to a closed
    // FILE.
    void TearDown() override
    {
        ravu_p2p_log_set_fp(nullptr);
        ravu_p2p_log_set_quiet(0);
        if (log_fp_ != nullptr) {
            fclose(log_fp_);
        }
    }
    // stderr is merged so a failure message shows the tool's complaint. EXPECT rather than ASSERT
    // lets the output be returned even on failure.
    std::string openssl(const std::string& args)
    {
        int rc = -1;
        std::string out = ravu_test::run_command("openssl " + args + " 2>&1", &rc);
        EXPECT_EQ(rc, 0) << args << ": " << out;
        return out;
    }

    p2ptest::TempDir dir_;
    FILE* log_fp_ = nullptr;
    KeyAndCert kc_;
};

TEST_F(P2pDtlsCert, OpensslReadsTheCertificateAndAgreesOnTheFingerprint)
{
    // Each reported size counts the PEM text plus its NUL terminator.
    EXPECT_EQ(kc_.key_size, strlen(kc_.key.data()) + 1);
    EXPECT_EQ(kc_.cert_size, strlen(kc_.cert.data()) + 1);

    const std::string text = openssl("x509 -in " + dir_.file("cert.pem") + " -noout -text");
    for (const char* want : {"Version: 3 (0x2)", "Signature Algorithm: ecdsa-with-SHA256",
                             "Issuer: CN = Cert, O = WebRTC, C = US",
                             "Subject: CN = Cert, O = WebRTC, C = US", "Not Before: Jan  1 00:00:00 2018 GMT",
                             "Not After : Dec 31 23:59:59 2035 GMT", "ASN1 OID: prime256v1"}) {
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
    }
    // Self-signed with the generated key: its signature verifies against itself,
    // and its public key is the key's.
    openssl("verify -no_check_time -CAfile " + dir_.file("cert.pem") + " " + dir_.file("cert.pem"));
    EXPECT_EQ(openssl("x509 -in " + dir_.file("cert.pem") + " -noout -pubkey"),
              openssl("pkey -in " + dir_.file("key.pem") + " -pubout"));

    // Pairs each digest name the library accepts with the matching openssl flag.
    const struct {
        const char* ours;
        const char* theirs;
    } digests[] = {{"sha-256", "-sha256"}, {"sha-1", "-sha1"}, {"sha-512", "-sha512"}};
    for (const auto& d : digests) {
        std::vector<char> fp(1024);
        ASSERT_EQ(ravu_p2p_misc_calculate_cert_fingerprint(d.ours, kc_.cert.data(), kc_.cert_size, fp.data(),
                                                           static_cast<uint32_t>(fp.size())),
                  0);
        const std::string line =
            trim(openssl("x509 -in " + dir_.file("cert.pem") + " -noout -fingerprint " + d.theirs));
        // openssl prints a label, '=', then colon-separated hex; only the part after '=' is kept.
        const std::string theirs = line.substr(line.find('=') + 1);
        EXPECT_EQ(std::string(fp.data()), std::string(d.ours) + " " + lower(theirs));
    }
}

TEST_F(P2pDtlsCert, FailuresAndNoKeyInTheLog)
{
    std::vector<char> fp(1024);
    EXPECT_EQ(
        ravu_p2p_misc_calculate_cert_fingerprint("md5", kc_.cert.data(), kc_.cert_size, fp.data(), 1024), -1);
    std::string garbage = "-----BEGIN CERTIFICATE-----\nnot a certificate\n-----END CERTIFICATE-----\n";
    EXPECT_EQ(ravu_p2p_misc_calculate_cert_fingerprint(
                  "sha-256", garbage.c_str(), static_cast<uint32_t>(garbage.size() + 1), fp.data(), 1024),
              -1);
    // "sha-256 " plus 32 pairs and 31 colons need 104 bytes with the terminator.
    EXPECT_EQ(
        ravu_p2p_misc_calculate_cert_fingerprint("sha-256", kc_.cert.data(), kc_.cert_size, fp.data(), 103),
        -1);
    EXPECT_EQ(
        ravu_p2p_misc_calculate_cert_fingerprint("sha-256", kc_.cert.data(), kc_.cert_size, fp.data(), 104),
        0);

    char small[64];
    uint32_t small_size = sizeof(small);
    // A 64-byte buffer is too small for the PEM key and must fail, which produces the
    // mbedtls_pk_write_key_pem message checked below; a null buffer must fail too.
    EXPECT_EQ(ravu_p2p_misc_generate_pkey(small, &small_size), -1);
    EXPECT_EQ(ravu_p2p_misc_generate_pkey(nullptr, &small_size), -1);
    EXPECT_EQ(ravu_p2p_misc_generate_cert("junk", 5, kc_.cert.data(), &kc_.cert_size), -1);

    // Flushes the stdio buffer so the file holds everything logged so far before it is read back.
    fflush(log_fp_);
    const std::string log = ravu_test::read_file(dir_.file("p2p.log"));
    EXPECT_NE(log.find("calculate cert fingerprint: invalid md type"), std::string::npos) << log;
    EXPECT_NE(log.find("calculate cert fingerprint: parse crt"), std::string::npos) << log;
    EXPECT_NE(log.find("calculate cert fingerprint: hex to string"), std::string::npos) << log;
    EXPECT_NE(log.find("mbedtls_pk_write_key_pem failed: -0x"), std::string::npos) << log;
    EXPECT_NE(log.find("BEGIN CERTIFICATE"), std::string::npos); // the public certificate may be logged
    EXPECT_EQ(log.find("PRIVATE KEY"), std::string::npos) << "the private key reached the log";
    const std::string key = kc_.key.data();
    // Takes 40 characters from the first base64 line after the PEM header, so key material is
    // caught even without its header text.
    const std::string key_body_line = key.substr(key.find('\n') + 1, 40);
    EXPECT_EQ(log.find(key_body_line), std::string::npos) << "the private key reached the log";
}

} // namespace
