#include "kova/sdk/example_handler.hpp"

#include "kova/core/postcard.hpp"
#include "kova/core/schemas.hpp"

namespace kova::sdk::example {

// The model of a handler factory: nothing to read, no state beyond the input; the sample is not
// decoded, only measured.
SdkResult<SampleReceiver> new_example_handler(SampleReceiver input, ParamStorePtr store, DepParams dep_params,
                                              const rt::Handle& runtime) {
    store.reset();
    dep_params.clear();
    return spawn_handler(runtime, std::move(input), {.log_target = kExampleLog, .name = "Example handler"},
                         [](const EncodedSample& in) -> std::optional<EncodedSample> {
                             core::schemas::ExampleOutput out;
                             out.message = client::format("EXAMPLE: received {} bytes", in ? in->size() : 0);
                             return make_sample(core::postcard_to_vec(out));
                         });
}

}  // namespace kova::sdk::example
