// The oldest glibc the module loads on.
//
// Linked against a recent glibc, the module would ask for the newest version
// of every glibc function it calls: exp, log, log2 and pow of glibc 2.29,
// hypot of 2.35, the thread-specific keys and read-write locks of 2.34 (from
// the libstdc++ that is linked in), getentropy of 2.25, arc4random of 2.36,
// and __libc_single_threaded of 2.32 (read by libstdc++'s headers). It would
// refuse to load on anything older. The link (CMakeLists.txt) sends the calls
// of these functions here (--wrap), and they bind to the architecture's first
// version of each, which every glibc since still exports.
//
// On a current glibc the first and the current libm entry points run the same
// code; the first ones only report range errors the old way, with the same
// values, and answer a positive NaN for the logarithm of a negative number
// where the current ones return the NaN of an invalid operation. The
// logarithms below produce that NaN themselves, so results are the same bits
// through either.
#ifdef VARLIND_GLIBC_FLOOR

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#if defined(__x86_64__)
#define VARLIND_FIRST "GLIBC_2.2.5"
#elif defined(__aarch64__)
#define VARLIND_FIRST "GLIBC_2.17"
#else
#error "the first glibc version of this architecture is not known"
#endif

// A declaration bound to the first version of a glibc function.
#define VARLIND_FIRST_VERSION_OF(name, ret, ...) \
    ret first_##name(__VA_ARGS__);               \
    __asm__(".symver first_" #name ", " #name "@" VARLIND_FIRST)

extern "C" {

VARLIND_FIRST_VERSION_OF(exp, double, double);
VARLIND_FIRST_VERSION_OF(log, double, double);
VARLIND_FIRST_VERSION_OF(log2, double, double);
VARLIND_FIRST_VERSION_OF(pow, double, double, double);
VARLIND_FIRST_VERSION_OF(hypot, double, double, double);
VARLIND_FIRST_VERSION_OF(pthread_key_create, int, pthread_key_t*, void (*)(void*));
VARLIND_FIRST_VERSION_OF(pthread_key_delete, int, pthread_key_t);
VARLIND_FIRST_VERSION_OF(pthread_getspecific, void*, pthread_key_t);
VARLIND_FIRST_VERSION_OF(pthread_setspecific, int, pthread_key_t, const void*);
VARLIND_FIRST_VERSION_OF(pthread_rwlock_rdlock, int, pthread_rwlock_t*);
VARLIND_FIRST_VERSION_OF(pthread_rwlock_wrlock, int, pthread_rwlock_t*);
VARLIND_FIRST_VERSION_OF(pthread_rwlock_unlock, int, pthread_rwlock_t*);

}  // extern "C"

namespace {

// The NaN of an invalid operation, computed the way glibc's current
// logarithms compute it (x is negative or -inf, so x - x is 0 or NaN).
double invalid(double x) { return (x - x) / (x - x); }

// n bytes from the kernel's random source (getrandom, Linux 3.17).
bool kernel_random(void* buf, size_t n) {
    auto* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
        long got = syscall(SYS_getrandom, p, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

}  // namespace

extern "C" {

#define VARLIND_HIDDEN [[gnu::visibility("hidden")]]

VARLIND_HIDDEN double __wrap_exp(double x) { return first_exp(x); }
VARLIND_HIDDEN double __wrap_log(double x) { return x < 0.0 ? invalid(x) : first_log(x); }
VARLIND_HIDDEN double __wrap_log2(double x) { return x < 0.0 ? invalid(x) : first_log2(x); }
VARLIND_HIDDEN double __wrap_pow(double x, double y) { return first_pow(x, y); }
VARLIND_HIDDEN double __wrap_hypot(double x, double y) { return first_hypot(x, y); }

VARLIND_HIDDEN int __wrap_pthread_key_create(pthread_key_t* key, void (*destroy)(void*)) {
    return first_pthread_key_create(key, destroy);
}
VARLIND_HIDDEN int __wrap_pthread_key_delete(pthread_key_t key) { return first_pthread_key_delete(key); }
VARLIND_HIDDEN void* __wrap_pthread_getspecific(pthread_key_t key) { return first_pthread_getspecific(key); }
VARLIND_HIDDEN int __wrap_pthread_setspecific(pthread_key_t key, const void* value) {
    return first_pthread_setspecific(key, value);
}
VARLIND_HIDDEN int __wrap_pthread_rwlock_rdlock(pthread_rwlock_t* l) { return first_pthread_rwlock_rdlock(l); }
VARLIND_HIDDEN int __wrap_pthread_rwlock_wrlock(pthread_rwlock_t* l) { return first_pthread_rwlock_wrlock(l); }
VARLIND_HIDDEN int __wrap_pthread_rwlock_unlock(pthread_rwlock_t* l) { return first_pthread_rwlock_unlock(l); }

// Only std::random_device reaches these two (libstdc++ links it in beside
// the string code; the module never constructs one). They behave as glibc's
// own: getentropy fails with EIO above 256 bytes, arc4random ends the process
// when the kernel has no entropy to give.
VARLIND_HIDDEN int __wrap_getentropy(void* buf, size_t n) {
    if (n > 256) {
        errno = EIO;
        return -1;
    }
    return kernel_random(buf, n) ? 0 : -1;
}
VARLIND_HIDDEN uint32_t __wrap_arc4random() {
    uint32_t v;
    if (!kernel_random(&v, sizeof v)) std::abort();
    return v;
}

// Read by libstdc++'s reference counts and locale code to skip atomic
// operations while the process has one thread. The module's own copy stays
// 0, so those operations are always atomic: correct in any process.
VARLIND_HIDDEN char __libc_single_threaded = 0;

}  // extern "C"

#endif  // VARLIND_GLIBC_FLOOR
