// Keeps the glove handler library non-empty before its first handler lands.
namespace kova::sdk::glove {
void glove_handlers_library_anchor() {}
}  // namespace kova::sdk::glove
