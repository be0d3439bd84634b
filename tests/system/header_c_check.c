/* The public header compiles as C11 and a C host links against the library. */
#include "cxcrypt.h"

#include <string.h>

int main(void) {
    unsigned char md[32];
    uint32_t md_len = 0;
    if (CypSha256(md, &md_len, "abc", 3) != md || md_len != 32) return 1;
    if (md[0] != 0xba || md[31] != 0xad) return 2;
    return strcmp(CypInfo(), "Calyxo Cryptographic Library") == 0 ? 0 : 3;
}
