/*
 * Maps each decoding or encoding error to a fixed English sentence that lives in static storage.
 */
#include "kova/core/postcard.hpp"

namespace kova::core {

std::string_view to_string(PostcardError e) noexcept {
    switch (e) {
        case PostcardError::UnexpectedEnd: return "Hit the end of buffer, expected more data";
        case PostcardError::BadVarint:
            return "Found a varint that didn't terminate. Is the usize too big for this platform?";
        case PostcardError::BadBool: return "Found a bool that wasn't 0 or 1";
        case PostcardError::BadUtf8: return "Tried to parse invalid utf-8";
        case PostcardError::BadOptionTag: return "Found an Option discriminant that wasn't 0 or 1";
        case PostcardError::RejectedValue: return "Found an enum discriminant that names no variant";
        case PostcardError::BufferFull: return "The serialize buffer is full";
    }
    // Reached when the enum holds a number outside the listed cases, for example after a cast, so
    // the caller still gets text instead of running off the end.
    return "Unknown postcard error";
}


}  // namespace kova::core
