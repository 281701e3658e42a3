//! Helpers shared by every C entry of the crate: error texts out, panics as texts, byte views in.

use std::ffi::{c_char, CString};

/// Hands `msg` to the caller as a C string it frees with the crate's free call.
pub(crate) unsafe fn set_err(err: *mut *mut c_char, msg: impl std::fmt::Display) {
    if err.is_null() {
        return;
    }
    let text = msg.to_string().replace('\0', " ");
    *err = CString::new(text).unwrap_or_default().into_raw();
}

/// The text of a caught panic, naming the part of the crate that panicked.
pub(crate) fn panic_text(who: &str, p: Box<dyn std::any::Any + Send>) -> String {
    if let Some(s) = p.downcast_ref::<&str>() {
        format!("{who} panicked: {s}")
    } else if let Some(s) = p.downcast_ref::<String>() {
        format!("{who} panicked: {s}")
    } else {
        format!("{who} panicked")
    }
}

/// A view of the caller's bytes; null or empty gives an empty slice.
pub(crate) unsafe fn bytes<'a>(p: *const u8, len: usize) -> &'a [u8] {
    if p.is_null() || len == 0 {
        &[]
    } else {
        std::slice::from_raw_parts(p, len)
    }
}
