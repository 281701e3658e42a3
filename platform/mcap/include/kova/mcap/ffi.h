/* C ABI of the MCAP writer in the bridge crate (platform/zenoh/ffi). Use kova/mcap/writer.hpp.
 *
 * Failing calls return NULL or -1 and store an error text in *err (when err is not NULL); free it
 * with kz_string_free. No call unwinds or aborts: a panic inside the crate becomes an error. */
#ifndef KOVA_MCAP_FFI_H
#define KOVA_MCAP_FFI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct km_writer km_writer;

typedef struct {
    uint32_t compression; /* 0 lz4, 1 zstd, 2 none */
    uint64_t chunk_size;
    int32_t use_chunks;
    uint32_t compression_threads; /* zstd workers; 0 compresses on the calling thread */
    size_t buffer_size;           /* bytes buffered before the file */
    const char* profile;          /* NULL for "" */
} km_options;

/* Where the bytes go. The caller owns ctx and keeps it alive until km_writer_close. Both calls
 * return -1 with an errno in *err_no on failure and must not unwind. */
typedef struct {
    void* ctx;
    /* Writes some of buf at the current position; returns the count written. */
    int64_t (*write)(void* ctx, const uint8_t* buf, size_t len, int32_t* err_no);
    /* whence 0 start, 1 current, 2 end; returns the new position. */
    int64_t (*seek)(void* ctx, int64_t off, int32_t whence, int32_t* err_no);
} km_sink;

/* Writes the magic and the Header through sink. */
km_writer* km_writer_create(const km_sink* sink, const km_options* opts, char** err);
int32_t km_writer_add_schema(km_writer* w, const char* name, const char* encoding, const uint8_t* data,
                             size_t len, uint16_t* out_id, char** err);
int32_t km_writer_add_channel(km_writer* w, uint16_t schema_id, const char* topic, const char* message_encoding,
                              const char* const* meta_keys, const char* const* meta_values, size_t meta_len,
                              uint16_t* out_id, char** err);
int32_t km_writer_write_metadata(km_writer* w, const char* name, const char* const* keys,
                                 const char* const* values, size_t len, char** err);
int32_t km_writer_write_message(km_writer* w, uint16_t channel_id, uint32_t sequence, uint64_t log_time,
                                uint64_t publish_time, const uint8_t* data, size_t len, char** err);
/* Ends the open chunk, if any, and passes every buffered byte to the sink. */
int32_t km_writer_flush(km_writer* w, char** err);
/* Summary section, footer, flush. The writer accepts nothing afterwards, whatever the result. */
int32_t km_writer_finish(km_writer* w, char** err);
/* Frees the writer; an unfinished one is finished first, errors ignored. */
void km_writer_close(km_writer* w);

void kz_string_free(char* s);

#ifdef __cplusplus
}
#endif
#endif
