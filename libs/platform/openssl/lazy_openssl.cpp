// OpenSSL's functions that this tree calls, each forwarding to the library
// opened on its first call (platform/shared_library.h), so that a command that
// makes no TLS connection and takes no digest never maps libssl or libcrypto.
// They stay the system's shared libraries, taking its security updates.
//
// Linking this library in place of OpenSSL's makes its names resolve here. The
// names are hidden (the target's visibility), so a program that also links
// OpenSSL itself keeps its own and the libraries never bind to these. A call
// to a function missing here fails at link time: add it below, as declared by
// OpenSSL's header (the C linkage makes a differing declaration an error).
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "platform/shared_library.h"

namespace pemvo::platform::lazy {

// Both names carry the ABI number of OpenSSL 3, which has to match the headers included above,
// since types and signatures are taken from there.
PEMVO_SHARED_LIBRARY(libcrypto, "libcrypto.so.3")
PEMVO_SHARED_LIBRARY(libssl, "libssl.so.3")

}  // namespace pemvo::platform::lazy

using pemvo::platform::lazy::libcrypto;
using pemvo::platform::lazy::libssl;

extern "C" {

// Each forwarder must name the library that exports the function: the BIO, ERR, EVP, HMAC, SHA and
// X509 names come from libcrypto, the SSL and TLS names from libssl. Header macros such as
// BIO_pending() expand to this call, so they need no entry of their own.
long BIO_ctrl(BIO* a, int b, long c, void* d) { return PEMVO_LAZY_FUNCTION(libcrypto, BIO_ctrl)(a, b, c, d); }
size_t BIO_ctrl_pending(BIO* a) { return PEMVO_LAZY_FUNCTION(libcrypto, BIO_ctrl_pending)(a); }
int BIO_free(BIO* a) { return PEMVO_LAZY_FUNCTION(libcrypto, BIO_free)(a); }
// The two ends are joined in memory: what is written to one is read from the other, so TLS can run
// without giving OpenSSL a socket.
int BIO_new_bio_pair(BIO** a, size_t b, BIO** c, size_t d) {
  return PEMVO_LAZY_FUNCTION(libcrypto, BIO_new_bio_pair)(a, b, c, d);
}
int BIO_read(BIO* a, void* b, int c) { return PEMVO_LAZY_FUNCTION(libcrypto, BIO_read)(a, b, c); }
int BIO_write(BIO* a, const void* b, int c) { return PEMVO_LAZY_FUNCTION(libcrypto, BIO_write)(a, b, c); }
// C++ allows returning a void expression, so void functions keep the same shape as the others.
void ERR_clear_error() { return PEMVO_LAZY_FUNCTION(libcrypto, ERR_clear_error)(); }
// The error queue belongs to the thread, so it has to be read on the thread where the call failed.
// Each call removes one entry; 0 means that none is left.
unsigned long ERR_get_error() { return PEMVO_LAZY_FUNCTION(libcrypto, ERR_get_error)(); }
// May return null for a code it does not know, as may the reason lookup below.
const char* ERR_lib_error_string(unsigned long a) { return PEMVO_LAZY_FUNCTION(libcrypto, ERR_lib_error_string)(a); }
const char* ERR_reason_error_string(unsigned long a) {
  return PEMVO_LAZY_FUNCTION(libcrypto, ERR_reason_error_string)(a);
}
// With an AEAD cipher the tag passes through here: set before the final decrypt step, fetched
// after the final encrypt step.
int EVP_CIPHER_CTX_ctrl(EVP_CIPHER_CTX* a, int b, int c, void* d) {
  return PEMVO_LAZY_FUNCTION(libcrypto, EVP_CIPHER_CTX_ctrl)(a, b, c, d);
}
void EVP_CIPHER_CTX_free(EVP_CIPHER_CTX* a) { return PEMVO_LAZY_FUNCTION(libcrypto, EVP_CIPHER_CTX_free)(a); }
EVP_CIPHER_CTX* EVP_CIPHER_CTX_new() { return PEMVO_LAZY_FUNCTION(libcrypto, EVP_CIPHER_CTX_new)(); }
// With an AEAD cipher this step checks the tag. Until it succeeds, the output of
// EVP_DecryptUpdate() is unverified and must not be used.
int EVP_DecryptFinal_ex(EVP_CIPHER_CTX* a, unsigned char* b, int* c) {
  return PEMVO_LAZY_FUNCTION(libcrypto, EVP_DecryptFinal_ex)(a, b, c);
}
// `d` is the key and `e` the IV. Either may be null, so that they can be set in separate calls,
// for example after the IV length.
int EVP_DecryptInit_ex(EVP_CIPHER_CTX* a, const EVP_CIPHER* b, ENGINE* c, const unsigned char* d,
                       const unsigned char* e) {
  return PEMVO_LAZY_FUNCTION(libcrypto, EVP_DecryptInit_ex)(a, b, c, d, e);
}
// A null output buffer with an AEAD cipher marks the input as additional data, which is
// authenticated but not decrypted.
int EVP_DecryptUpdate(EVP_CIPHER_CTX* a, unsigned char* b, int* c, const unsigned char* d, int e) {
  return PEMVO_LAZY_FUNCTION(libcrypto, EVP_DecryptUpdate)(a, b, c, d, e);
}
int EVP_DigestFinal_ex(EVP_MD_CTX* a, unsigned char* b, unsigned int* c) {
  return PEMVO_LAZY_FUNCTION(libcrypto, EVP_DigestFinal_ex)(a, b, c);
}
int EVP_DigestInit_ex(EVP_MD_CTX* a, const EVP_MD* b, ENGINE* c) {
  return PEMVO_LAZY_FUNCTION(libcrypto, EVP_DigestInit_ex)(a, b, c);
}
// Differs from EVP_DigestInit_ex() in taking parameters in place of an engine.
int EVP_DigestInit_ex2(EVP_MD_CTX* a, const EVP_MD* b, const OSSL_PARAM* c) {
  return PEMVO_LAZY_FUNCTION(libcrypto, EVP_DigestInit_ex2)(a, b, c);
}
int EVP_DigestUpdate(EVP_MD_CTX* a, const void* b, size_t c) {
  return PEMVO_LAZY_FUNCTION(libcrypto, EVP_DigestUpdate)(a, b, c);
}
int EVP_EncryptFinal_ex(EVP_CIPHER_CTX* a, unsigned char* b, int* c) {
  return PEMVO_LAZY_FUNCTION(libcrypto, EVP_EncryptFinal_ex)(a, b, c);
}
int EVP_EncryptInit_ex(EVP_CIPHER_CTX* a, const EVP_CIPHER* b, ENGINE* c, const unsigned char* d,
                       const unsigned char* e) {
  return PEMVO_LAZY_FUNCTION(libcrypto, EVP_EncryptInit_ex)(a, b, c, d, e);
}
int EVP_EncryptUpdate(EVP_CIPHER_CTX* a, unsigned char* b, int* c, const unsigned char* d, int e) {
  return PEMVO_LAZY_FUNCTION(libcrypto, EVP_EncryptUpdate)(a, b, c, d, e);
}
void EVP_MAC_CTX_free(EVP_MAC_CTX* a) { return PEMVO_LAZY_FUNCTION(libcrypto, EVP_MAC_CTX_free)(a); }
EVP_MAC_CTX* EVP_MAC_CTX_new(EVP_MAC* a) { return PEMVO_LAZY_FUNCTION(libcrypto, EVP_MAC_CTX_new)(a); }
// A lookup by name costs more than using its result, so a fetched algorithm is worth keeping for
// reuse.
EVP_MAC* EVP_MAC_fetch(OSSL_LIB_CTX* a, const char* b, const char* c) {
  return PEMVO_LAZY_FUNCTION(libcrypto, EVP_MAC_fetch)(a, b, c);
}
// `d` is the room in the buffer and `c` receives the length written.
int EVP_MAC_final(EVP_MAC_CTX* a, unsigned char* b, size_t* c, size_t d) {
  return PEMVO_LAZY_FUNCTION(libcrypto, EVP_MAC_final)(a, b, c, d);
}
int EVP_MAC_init(EVP_MAC_CTX* a, const unsigned char* b, size_t c, const OSSL_PARAM* d) {
  return PEMVO_LAZY_FUNCTION(libcrypto, EVP_MAC_init)(a, b, c, d);
}
int EVP_MAC_update(EVP_MAC_CTX* a, const unsigned char* b, size_t c) {
  return PEMVO_LAZY_FUNCTION(libcrypto, EVP_MAC_update)(a, b, c);
}
void EVP_MD_CTX_free(EVP_MD_CTX* a) { return PEMVO_LAZY_FUNCTION(libcrypto, EVP_MD_CTX_free)(a); }
EVP_MD_CTX* EVP_MD_CTX_new() { return PEMVO_LAZY_FUNCTION(libcrypto, EVP_MD_CTX_new)(); }
EVP_MD* EVP_MD_fetch(OSSL_LIB_CTX* a, const char* b, const char* c) {
  return PEMVO_LAZY_FUNCTION(libcrypto, EVP_MD_fetch)(a, b, c);
}
// Points to a constant object of the library, which the caller does not free; the same holds for
// the two digests below.
const EVP_CIPHER* EVP_chacha20_poly1305() { return PEMVO_LAZY_FUNCTION(libcrypto, EVP_chacha20_poly1305)(); }
const EVP_MD* EVP_sha1() { return PEMVO_LAZY_FUNCTION(libcrypto, EVP_sha1)(); }
const EVP_MD* EVP_sha256() { return PEMVO_LAZY_FUNCTION(libcrypto, EVP_sha256)(); }
// The key length is an int, the data length a size_t. With a null output buffer the result lands
// in a static array, which threads would share.
unsigned char* HMAC(const EVP_MD* a, const void* b, int c, const unsigned char* d, size_t e, unsigned char* f,
                    unsigned int* g) {
  return PEMVO_LAZY_FUNCTION(libcrypto, HMAC)(a, b, c, d, e, f, g);
}
// Returned by value, so the structure's layout in the header has to be the library's own. This
// entry ends a parameter array.
OSSL_PARAM OSSL_PARAM_construct_end() { return PEMVO_LAZY_FUNCTION(libcrypto, OSSL_PARAM_construct_end)(); }
// Keeps the pointer `b`, not the number, so the variable must live until the parameters have been
// used.
OSSL_PARAM OSSL_PARAM_construct_size_t(const char* a, size_t* b) {
  return PEMVO_LAZY_FUNCTION(libcrypto, OSSL_PARAM_construct_size_t)(a, b);
}
unsigned char* SHA256(const unsigned char* a, size_t b, unsigned char* c) {
  return PEMVO_LAZY_FUNCTION(libcrypto, SHA256)(a, b, c);
}
// Makes the check compare the certificate with an IP address; SSL_set1_host() does this for names.
// The parameter object comes from SSL_get0_param().
int X509_VERIFY_PARAM_set1_ip_asc(X509_VERIFY_PARAM* a, const char* b) {
  return PEMVO_LAZY_FUNCTION(libcrypto, X509_VERIFY_PARAM_set1_ip_asc)(a, b);
}
// Takes the code that SSL_get_verify_result() returns, not one from the error queue.
const char* X509_verify_cert_error_string(long a) {
  return PEMVO_LAZY_FUNCTION(libcrypto, X509_verify_cert_error_string)(a);
}

// Header macros such as SSL_CTX_set_min_proto_version() end up here.
long SSL_CTX_ctrl(SSL_CTX* a, int b, long c, void* d) { return PEMVO_LAZY_FUNCTION(libssl, SSL_CTX_ctrl)(a, b, c, d); }
void SSL_CTX_free(SSL_CTX* a) { return PEMVO_LAZY_FUNCTION(libssl, SSL_CTX_free)(a); }
SSL_CTX* SSL_CTX_new(const SSL_METHOD* a) { return PEMVO_LAZY_FUNCTION(libssl, SSL_CTX_new)(a); }
// Returns 0 on success, the reverse of most calls here. Each protocol name follows its length
// byte: "h2" is 02 68 32.
int SSL_CTX_set_alpn_protos(SSL_CTX* a, const unsigned char* b, unsigned int c) {
  return PEMVO_LAZY_FUNCTION(libssl, SSL_CTX_set_alpn_protos)(a, b, c);
}
int SSL_CTX_set_default_verify_paths(SSL_CTX* a) {
  return PEMVO_LAZY_FUNCTION(libssl, SSL_CTX_set_default_verify_paths)(a);
}
void SSL_CTX_set_verify(SSL_CTX* a, int b, SSL_verify_cb c) {
  return PEMVO_LAZY_FUNCTION(libssl, SSL_CTX_set_verify)(a, b, c);
}
int SSL_accept(SSL* a) { return PEMVO_LAZY_FUNCTION(libssl, SSL_accept)(a); }
int SSL_connect(SSL* a) { return PEMVO_LAZY_FUNCTION(libssl, SSL_connect)(a); }
// SSL_set_tlsext_host_name() is a macro over this call.
long SSL_ctrl(SSL* a, int b, long c, void* d) { return PEMVO_LAZY_FUNCTION(libssl, SSL_ctrl)(a, b, c, d); }
void SSL_free(SSL* a) { return PEMVO_LAZY_FUNCTION(libssl, SSL_free)(a); }
// Points into the connection's own memory without a closing zero, so `c` must be used; it is 0
// when nothing was agreed.
void SSL_get0_alpn_selected(const SSL* a, const unsigned char** b, unsigned int* c) {
  return PEMVO_LAZY_FUNCTION(libssl, SSL_get0_alpn_selected)(a, b, c);
}
X509_VERIFY_PARAM* SSL_get0_param(SSL* a) { return PEMVO_LAZY_FUNCTION(libssl, SSL_get0_param)(a); }
// `b` is the result of the call just made. The thread's error queue is consulted too, so it should
// be empty before that call.
int SSL_get_error(const SSL* a, int b) { return PEMVO_LAZY_FUNCTION(libssl, SSL_get_error)(a, b); }
void* SSL_get_ex_data(const SSL* a, int b) { return PEMVO_LAZY_FUNCTION(libssl, SSL_get_ex_data)(a, b); }
int SSL_get_shutdown(const SSL* a) { return PEMVO_LAZY_FUNCTION(libssl, SSL_get_shutdown)(a); }
int SSL_get_verify_mode(const SSL* a) { return PEMVO_LAZY_FUNCTION(libssl, SSL_get_verify_mode)(a); }
long SSL_get_verify_result(const SSL* a) { return PEMVO_LAZY_FUNCTION(libssl, SSL_get_verify_result)(a); }
SSL* SSL_new(SSL_CTX* a) { return PEMVO_LAZY_FUNCTION(libssl, SSL_new)(a); }
int SSL_read(SSL* a, void* b, int c) { return PEMVO_LAZY_FUNCTION(libssl, SSL_read)(a, b, c); }
int SSL_set1_host(SSL* a, const char* b) { return PEMVO_LAZY_FUNCTION(libssl, SSL_set1_host)(a, b); }
// The connection takes over both BIOs and SSL_free() releases them, so the caller must not free
// them as well.
void SSL_set_bio(SSL* a, BIO* b, BIO* c) { return PEMVO_LAZY_FUNCTION(libssl, SSL_set_bio)(a, b, c); }
int SSL_set_ex_data(SSL* a, int b, void* c) { return PEMVO_LAZY_FUNCTION(libssl, SSL_set_ex_data)(a, b, c); }
void SSL_set_shutdown(SSL* a, int b) { return PEMVO_LAZY_FUNCTION(libssl, SSL_set_shutdown)(a, b); }
// 0 is not a failure: our close message is sent, the peer's has not yet come.
int SSL_shutdown(SSL* a) { return PEMVO_LAZY_FUNCTION(libssl, SSL_shutdown)(a); }
int SSL_write(SSL* a, const void* b, int c) { return PEMVO_LAZY_FUNCTION(libssl, SSL_write)(a, b, c); }
const SSL_METHOD* TLS_client_method() { return PEMVO_LAZY_FUNCTION(libssl, TLS_client_method)(); }

}  // extern "C"
