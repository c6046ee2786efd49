// Writes GGUF files for tests: a tiny llama-architecture model that a real
// llama-server loads and answers with one word again and again under greedy
// decoding, plus hand-made and broken files for the metadata reader.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace mvd::test {

// GGUF value type ids.
enum class GgufType : std::uint32_t {
  u8 = 0, i8 = 1, u16 = 2, i16 = 3, u32 = 4, i32 = 5, f32 = 6, boolean = 7,
  string = 8, array = 9, u64 = 10, i64 = 11, f64 = 12,
};

// Little-endian pieces, to hand-write pairs (hostile ones too).
std::string gguf_le32(std::uint32_t v);
std::string gguf_le64(std::uint64_t v);
std::string gguf_str(std::string_view s);  // u64 length, then the bytes

// A GGUF version 3 file: metadata pairs in the order added, then the tensor
// infos and the 32-byte aligned tensor data.
class GgufBuilder {
 public:
  GgufBuilder& add_u32(std::string_view key, std::uint32_t v);
  GgufBuilder& add_i32(std::string_view key, std::int32_t v);
  GgufBuilder& add_u64(std::string_view key, std::uint64_t v);
  GgufBuilder& add_i64(std::string_view key, std::int64_t v);
  GgufBuilder& add_f32(std::string_view key, float v);
  GgufBuilder& add_bool(std::string_view key, bool v);
  GgufBuilder& add_string(std::string_view key, std::string_view v);
  GgufBuilder& add_string_array(std::string_view key, const std::vector<std::string>& v);
  GgufBuilder& add_f32_array(std::string_view key, const std::vector<float>& v);
  GgufBuilder& add_i32_array(std::string_view key, const std::vector<std::int32_t>& v);
  // One pair given as its encoded bytes (key, type id, value), counted as one.
  GgufBuilder& add_raw_pair(std::string bytes);
  // Overrides the key/value count written in the header.
  GgufBuilder& set_declared_kv_count(std::uint64_t count);
  // dims in GGUF order (fastest-varying first); data.size() must match.
  GgufBuilder& add_tensor_f32(std::string_view name, std::vector<std::uint64_t> dims,
                              std::vector<float> data);

  std::string bytes() const;

 private:
  struct Tensor {
    std::string name;
    std::vector<std::uint64_t> dims;
    std::vector<float> data;
  };
  std::string pairs_;
  std::uint64_t pair_count_ = 0;
  bool count_overridden_ = false;
  std::uint64_t declared_count_ = 0;
  std::vector<Tensor> tensors_;
};

// The tiny model: F32, embedding 64, 2 layers, 4 heads, feed-forward 128, a
// SentencePiece ("llama") vocabulary of <unk>, <s>, </s>, the 256 byte tokens
// and the word pieces, and a ChatML chat template. Every token embeds to the
// same vector and attention and feed-forward weights are zero, so the output
// row of `favoured_word` wins every step: greedy decoding answers
// " <favoured_word>" again and again. With favour_end the end-of-text
// token wins instead: every answer is empty and ends at once. With an
// end_logit_gap above 0, the end-of-text token's logit is that much below
// the favoured word's: sampled answers (a temperature above 0) end after a
// few words, always the same ones for a fixed seed.
struct TinyModelSpec {
  std::string favoured_word = "bonjour";
  std::vector<std::string> other_words = {"le", "monde", "salut", "merci"};
  std::uint32_t context_length = 2048;
  bool favour_end = false;
  float end_logit_gap = 0.0f;
  // Attention heads over the 64-wide embedding; 2 gives heads of 32, which a
  // q8_0 KV cache (blocks of 32) needs.
  std::uint32_t heads = 4;
};

// At temperature 0.1 this gap ends a sampled answer with a chance of about
// one in thirty at each word (so about one answer in thirty is empty).
inline constexpr float kEndingLogitGap = 0.35f;

std::string tiny_llama_gguf(const TinyModelSpec& spec = {});
// Writes the model to `path` (parent folders made) and returns `path`.
std::filesystem::path write_tiny_llama_gguf(const std::filesystem::path& path,
                                            const TinyModelSpec& spec = {});

// A tiny model that plays fixed answers on a real llama-server, for the
// capability probe and the chat: each token embeds to a direction of its
// own and attention and feed-forward weights are zero, so the next token
// depends on the last one only. Its chat template writes Qwen3-Coder's XML
// tool calls and ends a prompt with the assistant's line feed, or with two
// when the program's probe tool is offered: after one the model answers
// `reply` and ends, after two it calls the probe tool with the token
// "probe" and ends. So it passes every step of the capability probe but
// the image, whatever the temperature. With `tool_turns`, a prompt that
// offers tools other than the probe's ends with a mark of how many tool
// results it holds, and the model answers that turn of the list (the last
// one past its end): an agent's task played turn by turn, each a tool call
// in that XML or a text.
struct ScriptedModelSpec {
  std::string reply = "OK";
  std::vector<std::string> tool_turns;
  // Room for the chat's front prompt: the byte vocabulary spends about one
  // token per character of it.
  std::uint32_t context_length = 32768;
};

std::string scripted_llama_gguf(const ScriptedModelSpec& spec = {});
std::filesystem::path write_scripted_llama_gguf(const std::filesystem::path& path,
                                                const ScriptedModelSpec& spec = {});

// A llama-architecture model of real shape: Q8_0 weights (random values,
// every block's scale above zero), F32 norms, a SentencePiece vocabulary of
// <unk>, <s>, </s>, the 256 byte tokens and made-up pieces up to `vocab`, and
// a ChatML chat template. Its answers are noise; its cost per token is that
// of a real model of the same shape. The defaults are 1.1 B parameters.
struct ShapedModelSpec {
  std::uint32_t layers = 22;
  std::uint32_t embedding = 2048;
  std::uint32_t heads = 32;
  std::uint32_t kv_heads = 4;
  std::uint32_t feed_forward = 5632;
  std::uint32_t vocab = 32000;
  std::uint32_t context_length = 2048;
};

// Streams the model to `path` (parent folders made) and returns the size of
// the file. Throws std::invalid_argument for a shape llama.cpp cannot load
// (widths not multiples of 32, heads not dividing the width or not a
// multiple of the key/value heads, fewer than 260 tokens) and
// std::runtime_error when the file cannot be written.
std::uint64_t write_shaped_llama_gguf(const std::filesystem::path& path, const ShapedModelSpec& spec = {});
// A llama-server "logit_bias" array (JSON text) that bans the 256 byte
// tokens of these vocabularies: one alone is not valid UTF-8, which the
// server refuses to send.
std::string byte_tokens_banned();

// Broken files.
std::string gguf_with_bad_magic(std::string bytes);
std::string gguf_truncated(const std::string& bytes, std::size_t length);
// A folder named like a model file (with a file inside, so it is not empty).
std::filesystem::path make_gguf_folder(const std::filesystem::path& path);

}  // namespace mvd::test
