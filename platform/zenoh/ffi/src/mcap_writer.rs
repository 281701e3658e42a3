//! C ABI over the `mcap` crate's writer. Translation only: the format, its records, indexes and
//! CRCs are the crate's. No entry unwinds into C: each runs under `catch_unwind` and turns a panic
//! into an error text (the crate panics on some calls after a failed finish).
//!
//! Errors: entries that can fail take `err: *mut *mut c_char`, store a text there (free it with
//! `kz_string_free`) and return null / -1.

use std::collections::BTreeMap;
use std::ffi::{c_char, c_void, CStr};
use std::io::{self, BufWriter, Seek, SeekFrom, Write};
use std::ptr;

use crate::abi::{bytes, catch, panic_text, set_err};

use mcap::records::MessageHeader;
use mcap::{Compression, WriteOptions, Writer};

/// Where the writer's bytes go: callbacks of the caller, which owns `ctx` and keeps it alive until
/// `km_writer_close`. Each returns -1 with an errno in `*err_no` on failure.
#[repr(C)]
#[derive(Clone, Copy)]
pub struct km_sink {
    pub ctx: *mut c_void,
    /// Writes some of `buf` at the current position; returns the count written.
    pub write: unsafe extern "C" fn(ctx: *mut c_void, buf: *const u8, len: usize, err_no: *mut i32) -> i64,
    /// whence 0 start, 1 current, 2 end; returns the new position.
    pub seek: unsafe extern "C" fn(ctx: *mut c_void, off: i64, whence: i32, err_no: *mut i32) -> i64,
}

pub struct Sink(km_sink);

/// A failed callback that gave no errno reads as EIO.
fn os_error(e: i32) -> io::Error {
    io::Error::from_raw_os_error(if e == 0 { 5 } else { e })
}

impl Write for Sink {
    fn write(&mut self, buf: &[u8]) -> io::Result<usize> {
        let mut e = 0;
        let n = unsafe { (self.0.write)(self.0.ctx, buf.as_ptr(), buf.len(), &mut e) };
        if n < 0 {
            Err(os_error(e))
        } else {
            Ok(n as usize)
        }
    }
    fn flush(&mut self) -> io::Result<()> {
        Ok(())
    }
}

impl Seek for Sink {
    fn seek(&mut self, pos: SeekFrom) -> io::Result<u64> {
        let (off, whence) = match pos {
            SeekFrom::Start(o) => (o as i64, 0),
            SeekFrom::Current(o) => (o, 1),
            SeekFrom::End(o) => (o, 2),
        };
        let mut e = 0;
        let r = unsafe { (self.0.seek)(self.0.ctx, off, whence, &mut e) };
        if r < 0 {
            Err(os_error(e))
        } else {
            Ok(r as u64)
        }
    }
}

type Out = BufWriter<Sink>;

pub struct km_writer {
    // None once finished (or after a failed finish): later writes fail instead of panicking.
    writer: Option<Writer<Out>>,
}

#[repr(C)]
pub struct km_options {
    /// 0 lz4, 1 zstd, 2 none
    pub compression: u32,
    pub chunk_size: u64,
    /// 0 writes messages outside chunks
    pub use_chunks: i32,
    /// zstd worker threads; 0 compresses on the calling thread
    pub compression_threads: u32,
    /// buffer between the writer and the file, in bytes
    pub buffer_size: usize,
    /// Header profile; null for ""
    pub profile: *const c_char,
}



/// Runs `f`, mapping both its error and a panic to -1 with a text.
unsafe fn guarded<F>(err: *mut *mut c_char, f: F) -> i32
where
    F: FnOnce() -> Result<(), String>,
{
    match catch(f) {
        Ok(Ok(())) => 0,
        Ok(Err(e)) => {
            set_err(err, e);
            -1
        }
        Err(p) => {
            set_err(err, panic_text("writer", p));
            -1
        }
    }
}

unsafe fn text<'a>(p: *const c_char, what: &str) -> Result<&'a str, String> {
    if p.is_null() {
        return Err(format!("{what} is null"));
    }
    CStr::from_ptr(p).to_str().map_err(|_| format!("{what} is not valid UTF-8"))
}


unsafe fn text_map(
    keys: *const *const c_char,
    values: *const *const c_char,
    n: usize,
) -> Result<BTreeMap<String, String>, String> {
    let mut m = BTreeMap::new();
    if n == 0 {
        return Ok(m);
    }
    if keys.is_null() || values.is_null() {
        return Err("metadata arrays are null".to_string());
    }
    for i in 0..n {
        let k = text(*keys.add(i), "metadata key")?;
        let v = text(*values.add(i), "metadata value")?;
        m.insert(k.to_owned(), v.to_owned());
    }
    Ok(m)
}

/// The error with its causes: the crate's text alone ("I/O error from writing, or reading a
/// compression stream") does not say what failed.
fn error_text(e: &dyn std::error::Error) -> String {
    let mut text = e.to_string();
    let mut cause = e.source();
    while let Some(c) = cause {
        text.push_str(": ");
        text.push_str(&c.to_string());
        cause = c.source();
    }
    text
}

fn live(w: &mut km_writer) -> Result<&mut Writer<Out>, String> {
    w.writer.as_mut().ok_or_else(|| "writer already finished".to_string())
}

/// Writes the magic and the Header through `sink`.
#[no_mangle]
pub unsafe extern "C" fn km_writer_create(
    sink: *const km_sink,
    opts: *const km_options,
    err: *mut *mut c_char,
) -> *mut km_writer {
    let mut out: *mut km_writer = ptr::null_mut();
    guarded(err, || {
        if sink.is_null() || opts.is_null() {
            return Err("sink or options are null".to_string());
        }
        let o = &*opts;
        let compression = match o.compression {
            0 => Some(Compression::Lz4),
            1 => Some(Compression::Zstd),
            2 => None,
            c => return Err(format!("unknown compression {c}")),
        };
        let profile = if o.profile.is_null() { "" } else { text(o.profile, "profile")? };
        let options = WriteOptions::new()
            .profile(profile)
            .use_chunks(o.use_chunks != 0)
            .chunk_size(Some(o.chunk_size))
            .compression(compression)
            .compression_level(0)
            .compression_threads(o.compression_threads);
        let buf = BufWriter::with_capacity(o.buffer_size.max(1), Sink(*sink));
        let w = options.create(buf).map_err(|e| error_text(&e))?;
        out = Box::into_raw(Box::new(km_writer { writer: Some(w) }));
        Ok(())
    });
    out
}

#[no_mangle]
pub unsafe extern "C" fn km_writer_add_schema(
    w: *mut km_writer,
    name: *const c_char,
    encoding: *const c_char,
    data: *const u8,
    len: usize,
    out_id: *mut u16,
    err: *mut *mut c_char,
) -> i32 {
    guarded(err, || {
        let w = w.as_mut().ok_or("writer is null")?;
        let id = live(w)?
            .add_schema(text(name, "schema name")?, text(encoding, "schema encoding")?, bytes(data, len))
            .map_err(|e| error_text(&e))?;
        if !out_id.is_null() {
            *out_id = id;
        }
        Ok(())
    })
}

#[no_mangle]
pub unsafe extern "C" fn km_writer_add_channel(
    w: *mut km_writer,
    schema_id: u16,
    topic: *const c_char,
    message_encoding: *const c_char,
    meta_keys: *const *const c_char,
    meta_values: *const *const c_char,
    meta_len: usize,
    out_id: *mut u16,
    err: *mut *mut c_char,
) -> i32 {
    guarded(err, || {
        let w = w.as_mut().ok_or("writer is null")?;
        let meta = text_map(meta_keys, meta_values, meta_len)?;
        let id = live(w)?
            .add_channel(schema_id, text(topic, "topic")?, text(message_encoding, "message encoding")?, &meta)
            .map_err(|e| error_text(&e))?;
        if !out_id.is_null() {
            *out_id = id;
        }
        Ok(())
    })
}

#[no_mangle]
pub unsafe extern "C" fn km_writer_write_metadata(
    w: *mut km_writer,
    name: *const c_char,
    keys: *const *const c_char,
    values: *const *const c_char,
    len: usize,
    err: *mut *mut c_char,
) -> i32 {
    guarded(err, || {
        let w = w.as_mut().ok_or("writer is null")?;
        let metadata = mcap::records::Metadata {
            name: text(name, "metadata name")?.to_owned(),
            metadata: text_map(keys, values, len)?,
        };
        live(w)?.write_metadata(&metadata).map_err(|e| error_text(&e))
    })
}

#[no_mangle]
pub unsafe extern "C" fn km_writer_write_message(
    w: *mut km_writer,
    channel_id: u16,
    sequence: u32,
    log_time: u64,
    publish_time: u64,
    data: *const u8,
    len: usize,
    err: *mut *mut c_char,
) -> i32 {
    guarded(err, || {
        let w = w.as_mut().ok_or("writer is null")?;
        let header = MessageHeader { channel_id, sequence, log_time, publish_time };
        live(w)?.write_to_known_channel(&header, bytes(data, len)).map_err(|e| error_text(&e))
    })
}

/// Ends the open chunk, if any, and passes every buffered byte to the sink.
#[no_mangle]
pub unsafe extern "C" fn km_writer_flush(w: *mut km_writer, err: *mut *mut c_char) -> i32 {
    guarded(err, || {
        let w = w.as_mut().ok_or("writer is null")?;
        live(w)?.flush().map_err(|e| error_text(&e))
    })
}

/// Writes the summary section and footer and flushes the file. The writer accepts nothing
/// afterwards, whether or not this succeeded.
#[no_mangle]
pub unsafe extern "C" fn km_writer_finish(w: *mut km_writer, err: *mut *mut c_char) -> i32 {
    guarded(err, || {
        let w = w.as_mut().ok_or("writer is null")?;
        let mut writer = w.writer.take().ok_or("writer already finished")?;
        writer.finish().map_err(|e| error_text(&e))?;
        let buf = writer.into_inner();
        buf.into_inner().map_err(|e| e.error().to_string())?;
        Ok(())
    })
}

/// Frees the writer; an unfinished one is finished first with its errors ignored.
#[no_mangle]
pub unsafe extern "C" fn km_writer_close(w: *mut km_writer) {
    if w.is_null() {
        return;
    }
    let _ = catch(|| {
        let mut b = Box::from_raw(w);
        if let Some(mut writer) = b.writer.take() {
            let _ = writer.finish();
            // Dropping the buffer flushes it; a flush error is ignored there.
            drop(writer.into_inner());
        }
    });
}
