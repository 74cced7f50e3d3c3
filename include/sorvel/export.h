/* Linkage and visibility of the public functions. */
#ifndef SORVEL_EXPORT_H
#define SORVEL_EXPORT_H

#ifdef __cplusplus
#define SORVEL_BEGIN_DECLS extern "C" {
#define SORVEL_END_DECLS }
#define SORVEL_NOEXCEPT noexcept
#else
#define SORVEL_BEGIN_DECLS
#define SORVEL_END_DECLS
#define SORVEL_NOEXCEPT
#endif

#define SORVEL_API __attribute__((visibility("default")))

#endif
