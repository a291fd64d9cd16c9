/* CPython 3.8's Python.h includes <crypt.h> where its build had one. glibc 2.28's headers as
 * zig ships them leave it out (libcrypt left glibc), and nothing here calls crypt(): this
 * declaration is all the header needs to offer. */
#ifndef KAVLITH_ZIG_COMPAT_CRYPT_H
#define KAVLITH_ZIG_COMPAT_CRYPT_H
#ifdef __cplusplus
extern "C" {
#endif
char *crypt(const char *phrase, const char *setting);
#ifdef __cplusplus
}
#endif
#endif
