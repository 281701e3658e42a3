//! C ABI over the `defmt-decoder` crate (deferred-format table from an ELF image, frame decoding)
//! and the `rzcobs` framing. Translation only. No entry unwinds into C: each runs under
//! `catch_unwind`; a panic comes back as an error text (free it with `kz_string_free`).

use std::ffi::c_char;
use std::ptr;

use crate::abi::{bytes, catch, panic_text, set_err};

use defmt_decoder::{DecodeError, Table};

pub struct kd_table(Table);

/// `kd_table_parse` results.
pub const KD_OK: i32 = 0;
pub const KD_PARSE_FAILED: i32 = 1;
pub const KD_NO_TABLE: i32 = 2;
/// `kd_decode` results (besides KD_OK).
pub const KD_RZCOBS_FAILED: i32 = 3;
pub const KD_MALFORMED: i32 = 4;
pub const KD_UNEXPECTED_EOF: i32 = 5;
/// A panic inside the crate; `err` holds its text.
pub const KD_PANIC: i32 = -1;




/// Reads the deferred-format table of an ELF image. Returns KD_OK with `*out` set, KD_NO_TABLE
/// (an ELF without the table), KD_PARSE_FAILED with the parser's text in `err`, or KD_PANIC.
#[no_mangle]
pub unsafe extern "C" fn kd_table_parse(
    elf: *const u8,
    len: usize,
    out: *mut *mut kd_table,
    err: *mut *mut c_char,
) -> i32 {
    if !out.is_null() {
        *out = ptr::null_mut();
    }
    let data = bytes(elf, len);
    match catch(|| Table::parse(data)) {
        Ok(Ok(Some(t))) => {
            if out.is_null() {
                return KD_OK;
            }
            *out = Box::into_raw(Box::new(kd_table(t)));
            KD_OK
        }
        Ok(Ok(None)) => KD_NO_TABLE,
        Ok(Err(e)) => {
            set_err(err, format!("{e:#}"));
            KD_PARSE_FAILED
        }
        Err(p) => {
            set_err(err, panic_text("decoder", p));
            KD_PANIC
        }
    }
}

#[no_mangle]
pub unsafe extern "C" fn kd_table_free(t: *mut kd_table) {
    if !t.is_null() {
        let _ = catch(|| drop(Box::from_raw(t)));
    }
}

/// Decodes one rzCOBS-encoded frame (no 0x00 delimiter). On KD_OK: `*level` is -1 (no level) or
/// 0 trace .. 4 error, and `*msg`/`*msg_len` hold the formatted message (UTF-8, not
/// NUL-terminated; free with `kd_message_free`), which ends before the message's parameter number
/// `max_params` (0-based) when it has more, and after the first piece (text or parameter) that
/// takes it past `max_len` bytes. Other results: KD_RZCOBS_FAILED, KD_MALFORMED,
/// KD_UNEXPECTED_EOF, KD_PANIC (text in `err`).
#[no_mangle]
pub unsafe extern "C" fn kd_decode(
    t: *const kd_table,
    data: *const u8,
    len: usize,
    max_params: usize,
    max_len: usize,
    level: *mut i32,
    msg: *mut *mut u8,
    msg_len: *mut usize,
    err: *mut *mut c_char,
) -> i32 {
    if t.is_null() || level.is_null() || msg.is_null() || msg_len.is_null() {
        set_err(err, "null argument");
        return KD_PANIC;
    }
    *msg = ptr::null_mut();
    *msg_len = 0;
    let table = &(*t).0;
    let input = bytes(data, len);
    let r = catch(|| -> Result<(i32, Vec<u8>), i32> {
        let raw = rzcobs::decode(input).map_err(|_| KD_RZCOBS_FAILED)?;
        let (frame, _) = table.decode(&raw).map_err(|e| match e {
            DecodeError::Malformed => KD_MALFORMED,
            DecodeError::UnexpectedEof => KD_UNEXPECTED_EOF,
        })?;
        let lv = match frame.level() {
            None => -1,
            Some(l) => match l {
                defmt_parser::Level::Trace => 0,
                defmt_parser::Level::Debug => 1,
                defmt_parser::Level::Info => 2,
                defmt_parser::Level::Warn => 3,
                defmt_parser::Level::Error => 4,
            },
        };
        // Fragment by fragment: a parameter past either limit is never formatted.
        let mut text = String::new();
        let mut shown = 0usize;
        let mut rendered = frame.display_fragments();
        for f in frame.fragments() {
            if matches!(f, defmt_parser::Fragment::Parameter(_)) {
                if shown == max_params {
                    break;
                }
                shown += 1;
            }
            match rendered.next() {
                Some(piece) => text.push_str(&piece),
                None => break,
            }
            if text.len() > max_len {
                break;
            }
        }
        Ok((lv, text.into_bytes()))
    });
    match r {
        Ok(Ok((lv, text))) => {
            *level = lv;
            let b = text.into_boxed_slice();
            *msg_len = b.len();
            *msg = Box::into_raw(b) as *mut u8;
            KD_OK
        }
        Ok(Err(code)) => code,
        Err(p) => {
            set_err(err, panic_text("decoder", p));
            KD_PANIC
        }
    }
}

/// Undoes the rzCOBS framing of one frame (no 0x00 delimiter). On KD_OK `*out`/`*out_len` hold
/// the frame's bytes (free with `kd_message_free`); otherwise KD_RZCOBS_FAILED, or KD_PANIC
/// (text in `err`).
#[no_mangle]
pub unsafe extern "C" fn kd_rzcobs_decode(
    data: *const u8,
    len: usize,
    out: *mut *mut u8,
    out_len: *mut usize,
    err: *mut *mut c_char,
) -> i32 {
    if out.is_null() || out_len.is_null() {
        set_err(err, "null argument");
        return KD_PANIC;
    }
    *out = ptr::null_mut();
    *out_len = 0;
    let input = bytes(data, len);
    match catch(|| rzcobs::decode(input)) {
        Ok(Ok(raw)) => {
            let b = raw.into_boxed_slice();
            *out_len = b.len();
            *out = Box::into_raw(b) as *mut u8;
            KD_OK
        }
        Ok(Err(_)) => KD_RZCOBS_FAILED,
        Err(p) => {
            set_err(err, panic_text("rzcobs", p));
            KD_PANIC
        }
    }
}

#[no_mangle]
pub unsafe extern "C" fn kd_message_free(msg: *mut u8, len: usize) {
    if !msg.is_null() {
        drop(Box::from_raw(ptr::slice_from_raw_parts_mut(msg, len)));
    }
}
