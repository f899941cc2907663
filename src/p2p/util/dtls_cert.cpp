/*
 * Creates a P-256 key and a self-signed certificate as PEM text, and computes the "name hex:hex"
 * fingerprint of a certificate. Each public call builds its own mbedtls contexts through Owned,
 * seeds a CTR-DRBG from the platform generator where randomness is needed, and returns -1 at the
 * first failing step after logging it through failed(). The PEM fingerprint parses the certificate
 * and hands its DER bytes to the DER fingerprint, which alone formats the output, so both give the
 * same text for the same certificate.
 */
#include "p2p/util/dtls_cert.h"

#include "base/outside_text/log_esc.h"
#include "p2p/p2p_log.h"
#include "p2p/util/hex_text.h"
#include "p2p/util/rand_text.h"
#include "platform/secure_random.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <mbedtls/bignum.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecp.h>
#include <mbedtls/error.h>
#include <mbedtls/md.h>
#include <mbedtls/pk.h>
#include <mbedtls/x509_crt.h>
#include <string_view>

namespace
{

// Key material is drawn from the kernel's generator through a CTR-DRBG.
int entropy_from_platform(void* /*ctx*/, unsigned char* out, size_t len)
{
    // mbedtls expects 0 for success; any non-zero platform result becomes the DRBG's
    // entropy-failure code, which seeding then reports.
    return plat_random_bytes(out, len) == 0 ? 0 : MBEDTLS_ERR_CTR_DRBG_ENTROPY_SOURCE_FAILED;
}

// Declared ahead so seed_failed can use it before its definition below.
bool failed(const char* call, int ret);

// Owns one mbedtls context from its init to its free (which also wipes keys).
template <class T, void (*Init)(T*), void (*Free)(T*)> struct Owned {
    // The context is initialised in the constructor and freed in the destructor, so every early
    // return in the callers releases it; copying is deleted so Free runs once per context.
    T ctx;
    Owned() { Init(&ctx); }
    ~Owned() { Free(&ctx); }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
};

using Drbg = Owned<mbedtls_ctr_drbg_context, mbedtls_ctr_drbg_init, mbedtls_ctr_drbg_free>;
using PkKey = Owned<mbedtls_pk_context, mbedtls_pk_init, mbedtls_pk_free>;
using CrtWriter = Owned<mbedtls_x509write_cert, mbedtls_x509write_crt_init, mbedtls_x509write_crt_free>;
using Mpi = Owned<mbedtls_mpi, mbedtls_mpi_init, mbedtls_mpi_free>;
using Crt = Owned<mbedtls_x509_crt, mbedtls_x509_crt_init, mbedtls_x509_crt_free>;

// Seeds with no personalisation string; true (after logging) when seeding fails, and the caller
// must then not draw from the generator.
bool seed_failed(Drbg& drbg)
{
    return failed("mbedtls_ctr_drbg_seed",
                  mbedtls_ctr_drbg_seed(&drbg.ctx, entropy_from_platform, nullptr, nullptr, 0));
}

// Logs a failed mbedtls call with its code and text; true when ret is a failure.
bool failed(const char* call, int ret)
{
    if (ret == 0) {
        return false;
    }
    // mbedtls codes are negative, so -ret prints them as positive hex after the "-0x" in the
    // format, e.g. -0x0010 prints as -0x0010.
    std::array<char, 128> text{};
    mbedtls_strerror(ret, text.data(), text.size());
    ravu_p2p_log_error("%s failed: -0x%04x (%s)\n", call, static_cast<unsigned>(-ret), text.data());
    return true;
}

struct MdName {
    std::string_view name;
    mbedtls_md_type_t type;
};

// Names match only exactly and case-sensitively: "SHA-256" or "sha256" finds nothing.
constexpr MdName kMdNames[] = {
    {"sha-1", MBEDTLS_MD_SHA1},     {"sha-224", MBEDTLS_MD_SHA224}, {"sha-256", MBEDTLS_MD_SHA256},
    {"sha-384", MBEDTLS_MD_SHA384}, {"sha-512", MBEDTLS_MD_SHA512},
};

// Null for a null or unlisted name; otherwise the mbedtls digest descriptor, which is itself null
// when that digest is not built into the library.
const mbedtls_md_info_t* md_by_name(const char* name)
{
    if (name == nullptr) {
        return nullptr;
    }
    for (const MdName& m : kMdNames) {
        if (m.name == name) {
            return mbedtls_md_info_from_type(m.type);
        }
    }
    return nullptr;
}

} // namespace

int ravu_p2p_misc_generate_pkey(char* buffer, uint32_t* size)
{
    // *size must be non-zero because it is both the capacity given to the PEM writer and the
    // length cleared.
    if (buffer == nullptr || size == nullptr || *size == 0) {
        return -1;
    }
    Drbg drbg;
    PkKey key;
    if (seed_failed(drbg)) {
        return -1;
    }
    // The key context must be set to the EC type before mbedtls_pk_ec can hand out its EC part for
    // generation.
    if (failed("mbedtls_pk_setup", mbedtls_pk_setup(&key.ctx, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)))) {
        return -1;
    }
    if (failed("mbedtls_ecp_gen_key", mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(key.ctx),
                                                          mbedtls_ctr_drbg_random, &drbg.ctx))) {
        return -1;
    }
    // Clearing first leaves no earlier contents after the written text; on failure the buffer is
    // cleared again so no partial key remains in it.
    memset(buffer, 0, *size);
    if (failed("mbedtls_pk_write_key_pem",
               mbedtls_pk_write_key_pem(&key.ctx, reinterpret_cast<unsigned char*>(buffer), *size))) {
        memset(buffer, 0, *size);
        return -1;
    }
    *size = static_cast<uint32_t>(strlen(buffer) + 1);
    // The key itself never reaches the log.
    ravu_p2p_log_debug("pkey generated (EC secp256r1)\n");
    return 0;
}

int ravu_p2p_misc_generate_cert(const char* key_pem, uint32_t key_size, char* buffer, uint32_t* size)
{
    // key_size must count the PEM's terminating zero, because mbedtls parses PEM text only when
    // the length includes it.
    if (key_pem == nullptr || key_size == 0 || buffer == nullptr || size == nullptr || *size == 0) {
        return -1;
    }
    Drbg drbg;
    PkKey key;
    CrtWriter crt;
    Mpi serial;
    if (seed_failed(drbg)) {
        return -1;
    }
    // 20 bytes give 19 random decimal digits plus the terminator, read below as a base-10 serial
    // number.
    std::array<char, 20> serial_text{};
    if (ravu_p2p_misc_rand_string_dec(serial_text.data(), static_cast<int>(serial_text.size())) != 0) {
        return -1;
    }
    if (failed("mbedtls_mpi_read_string", mbedtls_mpi_read_string(&serial.ctx, 10, serial_text.data()))) {
        return -1;
    }
    // No password is passed, so an encrypted key fails to parse.
    if (failed("mbedtls_pk_parse_key",
               mbedtls_pk_parse_key(&key.ctx, reinterpret_cast<const unsigned char*>(key_pem), key_size,
                                    nullptr, 0))) {
        return -1;
    }
    // Subject and issuer key are the same key, and the names below are the same text: the
    // certificate is signed by the key it certifies.
    mbedtls_x509write_crt_set_subject_key(&crt.ctx, &key.ctx);
    mbedtls_x509write_crt_set_issuer_key(&crt.ctx, &key.ctx);
    static constexpr const char* kName = "CN=Cert,O=WebRTC,C=US";
    if (failed("mbedtls_x509write_crt_set_subject_name",
               mbedtls_x509write_crt_set_subject_name(&crt.ctx, kName))) {
        return -1;
    }
    if (failed("mbedtls_x509write_crt_set_issuer_name",
               mbedtls_x509write_crt_set_issuer_name(&crt.ctx, kName))) {
        return -1;
    }
    mbedtls_x509write_crt_set_version(&crt.ctx, MBEDTLS_X509_CRT_VERSION_3);
    mbedtls_x509write_crt_set_md_alg(&crt.ctx, MBEDTLS_MD_SHA256);
    if (failed("mbedtls_x509write_crt_set_serial", mbedtls_x509write_crt_set_serial(&crt.ctx, &serial.ctx))) {
        return -1;
    }
    // The validity bounds are in the YYYYMMDDhhmmss form mbedtls requires.
    if (failed("mbedtls_x509write_crt_set_validity",
               mbedtls_x509write_crt_set_validity(&crt.ctx, "20180101000000", "20351231235959"))) {
        return -1;
    }
    memset(buffer, 0, *size);
    // Writing signs the certificate, and the ECDSA signature draws its randomness from the DRBG.
    if (failed("mbedtls_x509write_crt_pem",
               mbedtls_x509write_crt_pem(&crt.ctx, reinterpret_cast<unsigned char*>(buffer), *size,
                                         mbedtls_ctr_drbg_random, &drbg.ctx))) {
        return -1;
    }
    *size = static_cast<uint32_t>(strlen(buffer) + 1);
    // One record, one line: the PEM text's line ends are shown escaped.
    ravu_p2p_log_debug("cert: %s\n", log_esc(buffer).s);
    return 0;
}

int ravu_p2p_misc_calculate_der_fingerprint(const char* md_name, const uint8_t* der, size_t der_len,
                                            char* output, uint32_t output_size)
{
    // The name is checked first, so an unknown digest fails before any hashing.
    const mbedtls_md_info_t* md = md_by_name(md_name);
    if (md == nullptr) {
        ravu_p2p_log_error("calculate cert fingerprint: invalid md type\n");
        return -1;
    }
    // Sized for the largest digest the library supports, so every listed digest fits.
    std::array<unsigned char, MBEDTLS_MD_MAX_SIZE> digest{};
    mbedtls_md(md, der, der_len, digest.data());
    const size_t name_len = strlen(md_name);
    // The hex text goes after the name and one space; example: "sha-256" (7 characters) with a
    // 32-byte digest needs 7 + 1 + (32 * 3 - 1) + 1 = 104 bytes, so output_size must be at least
    // 104.
    if (output == nullptr || output_size < name_len + 2 ||
        ravu_p2p_misc_hex_to_string(output + name_len + 1, static_cast<int>(output_size - name_len - 1),
                                    digest.data(), mbedtls_md_get_size(md), ":") != 0) {
        ravu_p2p_log_error("calculate cert fingerprint: hex to string\n");
        return -1;
    }
    // The name is copied only after the hex succeeded; the hex starts at name_len + 1, so the
    // space fills the one gap between them.
    memcpy(output, md_name, name_len);
    output[name_len] = ' ';
    return 0;
}

int ravu_p2p_misc_calculate_cert_fingerprint(const char* md_name, const char* cert_pem, uint32_t cert_size,
                                             char* output, uint32_t output_size)
{
    if (md_by_name(md_name) == nullptr) {
        ravu_p2p_log_error("calculate cert fingerprint: invalid md type\n");
        return -1;
    }
    // Constructed after the name check, so no certificate is parsed for a rejected name.
    Crt crt;
    if (cert_pem == nullptr ||
        mbedtls_x509_crt_parse(&crt.ctx, reinterpret_cast<const unsigned char*>(cert_pem), cert_size) != 0) {
        ravu_p2p_log_error("calculate cert fingerprint: parse crt\n");
        return -1;
    }
    // raw holds the DER bytes of the first parsed certificate; they stay valid through this call
    // because crt is destroyed only when the function returns.
    return ravu_p2p_misc_calculate_der_fingerprint(md_name, crt.ctx.raw.p, crt.ctx.raw.len, output,
                                                   output_size);
}
