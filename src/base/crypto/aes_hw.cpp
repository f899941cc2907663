// Process-wide tables of optional AES hardware and the hardware-handle calls.
#include "base/crypto/aes_hw.h"

#include "base/crypto/aes_internal.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace
{

// The methods are read on every raw AES-128 call, so each is an atomic
// pointer rather than a table behind a lock.
struct AesHwControl {
    // Each pointer is stored and loaded on its own; NULL means the software cipher is used.
    std::atomic<AES128_ECB_FUNC> ecb_enc{nullptr};
    std::atomic<AES128_ECB_FUNC> ecb_dec{nullptr};
    std::atomic<AES128_CBC_FUNC> cbc_enc{nullptr};
    std::atomic<AES128_CBC_FUNC> cbc_dec{nullptr};
    // Guards the callback table, which is copied whole in and out under it.
    std::mutex cb_lock;
    RAVU_HW_AES_S callbacks{};
};

// A function-local static, built on first use, so registering at any point of start-up finds it
// ready.
AesHwControl& control()
{
    static AesHwControl c;
    return c;
}

// Hardware handles are always keyed with 128 bits.
constexpr UINT_T kKeyBits = 128;

} // namespace

AES_METHOD_REG_S aes_registered_methods(VOID_T)
{
    AesHwControl& c = control();
    return {c.ecb_enc.load(), c.ecb_dec.load(), c.cbc_enc.load(), c.cbc_dec.load()};
}

// A given methods table overwrites all four pointers, NULL entries included; a NULL table skips
// that part. Always OPRT_OK.
OPERATE_RET aes_method_register(const AES_METHOD_REG_S* methods, const RAVU_HW_AES_S* callbacks)
{
    AesHwControl& c = control();
    if (methods != nullptr) {
        c.ecb_enc.store(methods->ecb_enc_128);
        c.ecb_dec.store(methods->ecb_dec_128);
        c.cbc_enc.store(methods->cbc_enc_128);
        c.cbc_dec.store(methods->cbc_dec_128);
    }
    if (callbacks != nullptr) {
        std::lock_guard<std::mutex> g(c.cb_lock);
        c.callbacks = *callbacks;
    }
    return OPRT_OK;
}

// Writes four NULLs; the callbacks stay because none are passed.
VOID_T aes_method_unregister(VOID_T)
{
    const AES_METHOD_REG_S none{};
    aes_method_register(&none, nullptr);
}

OPERATE_RET aes_method_get_callback_func(RAVU_HW_AES_S* callbacks)
{
    if (callbacks == nullptr) {
        return OPRT_INVALID_PARM;
    }
    AesHwControl& c = control();
    std::lock_guard<std::mutex> g(c.cb_lock);
    *callbacks = c.callbacks;
    return OPRT_OK;
}

// Copies the callback table into the handle, so later calls on it use that copy. Creates the
// context, then sets the key; a failed key setup destroys the context and clears phwHdl. init
// becomes 1 only when both steps succeed.
OPERATE_RET ravu_hw_aes_crypt_init(RAVU_HW_AES_HANDLE_S* handle, const BYTE_T* key)
{
    if (handle == nullptr || key == nullptr) {
        return OPRT_INVALID_PARM;
    }
    aes_method_get_callback_func(&handle->aesFunc);
    handle->init = 0;
    handle->phwHdl = nullptr;
    const RAVU_HW_AES_S& f = handle->aesFunc;
    if (f.aes_create == nullptr || f.aes_create(&handle->phwHdl, nullptr, 0) != OPRT_OK) {
        return OPRT_COM_ERROR;
    }
    // A table without aes_setkey_enc gives -1.
    const OPERATE_RET rc = f.aes_setkey_enc != nullptr ? f.aes_setkey_enc(handle->phwHdl, key, kKeyBits) : -1;
    if (rc != OPRT_OK) {
        if (f.aes_destroy != nullptr) {
            f.aes_destroy(handle->phwHdl);
        }
        handle->phwHdl = nullptr;
        return rc;
    }
    handle->init = 1;
    return rc;
}

OPERATE_RET ravu_hw_aes_update_key(RAVU_HW_AES_HANDLE_S* handle, const BYTE_T* key)
{
    if (handle == nullptr || key == nullptr) {
        return OPRT_INVALID_PARM;
    }
    if (handle->aesFunc.aes_setkey_enc == nullptr) {
        return OPRT_COM_ERROR;
    }
    // Goes through the table copied at init, not the process-wide one.
    return handle->aesFunc.aes_setkey_enc(handle->phwHdl, key, kKeyBits);
}

OPERATE_RET ravu_hw_aes_encrypt_cbc(RAVU_HW_AES_HANDLE_S* handle, BYTE_T* iv, UINT_T iv_bits,
                                    const BYTE_T* input, UINT_T length, BYTE_T* output, UINT_T* output_size)
{
    if (handle == nullptr || iv == nullptr || input == nullptr || output == nullptr ||
        output_size == nullptr || length > UINT32_MAX - AES_BLOCK_LEN) {
        return OPRT_INVALID_PARM;
    }
    // Always adds 1 to 16 pad bytes. Example: length 20 gives 32, length 32 gives 48.
    const UINT_T padded = length + AES_BLOCK_LEN - length % AES_BLOCK_LEN;
    if (handle->aesFunc.aes_crypt_cbc == nullptr || padded > *output_size) {
        return OPRT_COM_ERROR;
    }
    // memmove, because input and output may overlap.
    std::memmove(output, input, length);
    aes_pkcs7_pad(output, length);
    // Encrypts in place in output; *output_size changes only on success.
    const OPERATE_RET rc = handle->aesFunc.aes_crypt_cbc(handle->phwHdl, iv, iv_bits, output, padded, output);
    if (rc == OPRT_OK) {
        *output_size = padded;
    }
    return rc;
}

OPERATE_RET ravu_hw_aes_crypt_uninit(RAVU_HW_AES_HANDLE_S* handle)
{
    if (handle == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // After the fields are cleared a second call does nothing more and returns OPRT_OK.
    if (handle->aesFunc.aes_destroy != nullptr && handle->phwHdl != nullptr) {
        handle->aesFunc.aes_destroy(handle->phwHdl);
    }
    handle->phwHdl = nullptr;
    handle->init = 0;
    return OPRT_OK;
}
