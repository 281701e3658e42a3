/* C ABI of the zenoh bridge crate (platform/zenoh/ffi). Use kova/zenoh/zenoh.hpp instead.
 *
 * Failing calls return NULL or -1 and store an error text in *err (when err is not NULL);
 * free it with kz_string_free. Callback registrations take (call, drop, ctx): call runs on
 * zenoh's threads, drop runs exactly once when zenoh lets go of the callback. */
#ifndef KOVA_ZENOH_FFI_H
#define KOVA_ZENOH_FFI_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kz_config kz_config;
typedef struct kz_session kz_session;
typedef struct kz_publisher kz_publisher;
typedef struct kz_subscriber kz_subscriber;
typedef struct kz_queryable kz_queryable;
typedef struct kz_query kz_query;
typedef struct kz_token kz_token;
typedef struct kz_matching_listener kz_matching_listener;

typedef struct {
    const char* key;
    size_t key_len;
    const uint8_t* payload;
    size_t payload_len;
    int32_t kind; /* 0 put, 1 delete */
} kz_sample_view;

typedef struct {
    int32_t ok; /* 1 reply sample, 0 error reply (no key) */
    const char* key;
    size_t key_len;
    const uint8_t* payload;
    size_t payload_len;
} kz_reply_view;

typedef void (*kz_drop_fn)(void* ctx);
typedef void (*kz_sample_fn)(void* ctx, const kz_sample_view* s);
typedef void (*kz_reply_fn)(void* ctx, const kz_reply_view* r);
typedef void (*kz_query_fn)(void* ctx, kz_query* q); /* q is owned by the callee */
typedef void (*kz_matching_fn)(void* ctx, bool matching);

void kz_string_free(char* s);
int32_t kz_keyexpr_check(const char* key, char** err);
int32_t kz_endpoint_check(const char* endpoint, char** err);

kz_config* kz_config_default(void);
kz_config* kz_config_clone(const kz_config* c);
void kz_config_free(kz_config* c);
int32_t kz_config_insert_json5(kz_config* c, const char* key, const char* value, char** err);
char* kz_config_get_json(const kz_config* c, const char* key, char** err);

kz_session* kz_session_open(const kz_config* c, char** err);
int32_t kz_session_close(kz_session* s, char** err);
bool kz_session_is_closed(const kz_session* s);
void kz_session_free(kz_session* s);
char* kz_session_zid(const kz_session* s);

int32_t kz_put(const kz_session* s, const char* key, const uint8_t* data, size_t len, char** err);
kz_publisher* kz_publisher_declare(const kz_session* s, const char* key, bool express, char** err);
int32_t kz_publisher_put(const kz_publisher* p, const uint8_t* data, size_t len, char** err);
int32_t kz_publisher_matching_status(const kz_publisher* p, char** err);
kz_matching_listener* kz_publisher_matching_listener(const kz_publisher* p, kz_matching_fn call,
                                                     kz_drop_fn drop, void* ctx, char** err);
void kz_matching_listener_free(kz_matching_listener* l);
void kz_publisher_free(kz_publisher* p);

kz_subscriber* kz_subscriber_declare(const kz_session* s, const char* key, kz_sample_fn call,
                                     kz_drop_fn drop, void* ctx, char** err);
void kz_subscriber_free(kz_subscriber* s);

int32_t kz_get(const kz_session* s, const char* key, const char* params, bool has_payload,
               const uint8_t* data, size_t len, uint64_t timeout_ms, int32_t consolidation,
               kz_reply_fn call, kz_drop_fn drop, void* ctx, char** err);
kz_queryable* kz_queryable_declare(const kz_session* s, const char* key, bool complete,
                                   kz_query_fn call, kz_drop_fn drop, void* ctx, char** err);
void kz_queryable_free(kz_queryable* q);
void kz_query_free(kz_query* q);
const char* kz_query_key(const kz_query* q, size_t* len);
const char* kz_query_parameters(const kz_query* q, size_t* len);
bool kz_query_payload(const kz_query* q, const uint8_t** data, size_t* len);
int32_t kz_query_reply(const kz_query* q, const char* key, const uint8_t* data, size_t len, char** err);
int32_t kz_query_reply_err(const kz_query* q, const uint8_t* data, size_t len, char** err);

kz_token* kz_liveliness_declare_token(const kz_session* s, const char* key, char** err);
void kz_liveliness_token_free(kz_token* t);
int32_t kz_liveliness_get(const kz_session* s, const char* key, uint64_t timeout_ms, kz_reply_fn call,
                          kz_drop_fn drop, void* ctx, char** err);
kz_subscriber* kz_liveliness_subscriber_declare(const kz_session* s, const char* key, bool history,
                                                kz_sample_fn call, kz_drop_fn drop, void* ctx, char** err);

/* Zenoh's own log records. Levels: 1 error, 2 warn, 3 info, 4 debug, 5 trace; texts are UTF-8
 * and not NUL-terminated. `enabled` is asked before a record is formatted. Installed once per
 * process: returns 0, or -1 when already installed. */
typedef bool (*kz_log_enabled_fn)(uint8_t level, const char* target, size_t target_len);
typedef void (*kz_log_write_fn)(uint8_t level, const char* target, size_t target_len, const char* msg,
                                size_t msg_len);
int32_t kz_log_install(kz_log_enabled_fn enabled, kz_log_write_fn write);

/* Every panic inside the crate is caught at its entry (and reported there as an error); its text
 * (UTF-8, not NUL-terminated, one per panic) goes to `write` instead of standard error, and
 * nowhere before a receiver is installed. Installed once per process: returns 0, or -1. */
typedef void (*kz_panic_fn)(const char* msg, size_t msg_len);
int32_t kz_panic_install(kz_panic_fn write);

#ifdef __cplusplus
}
#endif

#endif
