/* A small host of the CXCrypt library: it registers its callbacks, sets the
 * FIPS mode flag, generates an RSA key and signs with it, draws random bytes,
 * and shows the last lines the library wrote to its log file.
 *
 * For FIPS mode the OpenSSL FIPS provider ("fips.so" and "fipsmodule.cnf")
 * belongs beside this program, as in the cxcrypt package's folder; the log
 * file is written below this program's folder (logs/fips/CryptdLog.txt)
 * while the machine's FIPS setting is on. */
#define _POSIX_C_SOURCE 200809L

#include <cxcrypt.h>
#include <openssl/obj_mac.h>
#include <openssl/sha.h>

#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

/* The library calls this when its random generator fails its continuous
 * test; a real host would stop offering cryptography here. */
static int32_t enter_error_mode(const char16_t *message) {
    (void)message;
    fprintf(stderr, "host: the library entered the FIPS error mode\n");
    return 0;
}

/* The host's own log; the library's forwarders CypFipsLogA and CypFipsMsgA
 * reach it. */
static int32_t host_log(const char *format, ...) {
    va_list args;
    va_start(args, format);
    fputs("host log: ", stdout);
    vprintf(format, args);
    va_end(args);
    return 0;
}

static void print_hex(const char *label, const unsigned char *data, size_t len) {
    printf("%s", label);
    for (size_t i = 0; i < len; i++) printf("%02x", data[i]);
    printf("\n");
}

/* The log file the library keeps for this program. */
static int log_file_path(char *path, size_t size) {
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return 0;
    exe[n] = '\0';
    char *slash = strrchr(exe, '/');
    if (slash != NULL) *slash = '\0';
    return snprintf(path, size, "%s/logs/fips/CryptdLog.txt", exe) < (int)size;
}

static void print_log_tail(int lines) {
    char path[PATH_MAX + 32];
    if (!log_file_path(path, sizeof path)) return;
    FILE *f = fopen(path, "r");
    if (f == NULL) {
        printf("log file %s: not written (the FIPS setting is off)\n", path);
        return;
    }
    char ring[8][512];
    int count = 0;
    while (fgets(ring[count % 8], sizeof ring[0], f) != NULL) count++;
    fclose(f);
    printf("log file %s, last lines:\n", path);
    if (lines > 8) lines = 8;
    for (int i = count > lines ? count - lines : 0; i < count; i++) printf("  %s", ring[i % 8]);
}

int main(void) {
    static const CypFipsModeHandler handler = {enter_error_mode, host_log, NULL, host_log, NULL};
    if (CypFipsSetFipsModeHandler(&handler) != 0) return 1;
    CypFipsSetFipsModeEnabled(1);
    printf("%s, FIPS mode %s\n", CypInfo(), CypFipsIsFipsModeEnabled() ? "on" : "off");

    /* The first key of 1024 bits or more brings OpenSSL up in FIPS mode. */
    RSA *key = CypRsaGenerateKey(2048, 65537, NULL);
    if (key == NULL) {
        fprintf(stderr, "host: key generation failed\n");
        return 1;
    }
    unsigned char digest[SHA256_DIGEST_LENGTH];
    uint32_t digest_len = 0;
    CypSha256(digest, &digest_len, "hello", 5);
    unsigned char sig[512];
    uint32_t sig_len = 0;
    int ok = CypRsaSign(key, NID_sha256, sig, &sig_len, digest, digest_len) == 1 &&
             CypRsaVerify(key, NID_sha256, digest, digest_len, sig, sig_len) == 1;
    printf("RSA-%d key: signature of %u bytes %s\n", CypRsaSize(key) * 8, sig_len, ok ? "verified" : "FAILED");
    CypRsaFree(key);

    unsigned char random[32];
    if (CypGetRandomBytes(random, sizeof random) != (int32_t)sizeof random) {
        fprintf(stderr, "host: no random bytes\n");
        return 1;
    }
    print_hex("random bytes: ", random, sizeof random);

    CypFipsLogA("example done, signature %s\n", ok ? "verified" : "failed");
    print_log_tail(3);
    return ok ? 0 : 1;
}
