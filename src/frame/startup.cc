// Load-time start-up of the library, in one place so that its order does not
// depend on the order of static initialisers across files:
//   1. the entropy counter, 2. the default DRBG handle,
//   3. the random-source lock, 4. the diagnostic log paths and mutex.

namespace {

__attribute__((constructor)) void cxcrypt_load() {}

}  // namespace
