// The forward pass of the transformer over a run of new tokens that follow what the key/value
// cache already holds, and the logits of its result.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "pelko/engine/model.hpp"
#include "pelko/engine/notes.hpp"

namespace pelko::engine {

// Runs the tokens through every layer in chunks of at most 64, appending each token's key and
// value rows to the records and memorising complete blocks, and returns the last token's hidden
// vector after the final norm (embedding_length floats); an empty list returns an empty vector
// and changes nothing. Token ids are checked against the embedding before anything is stored.
// Throws EngineFault on a token id outside the embedding, a cache that does not fit the model,
// or a failure in a step (rows already stored stay until the block memory is reset). Runs on the
// model's owning thread and uses its pool.
std::vector<float> model_forward(Model& model, std::span<const std::uint32_t> tokens, Notes& notes);

// One logit per vocabulary entry for a hidden vector of embedding_length floats, with the token
// embedding as the output head. Throws EngineFault for a vector of another length.
std::vector<float> model_logits(Model& model, std::span<const float> hidden);

}  // namespace pelko::engine
