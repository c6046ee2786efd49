#include "support/gguf_writer.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "support/temp_dir.hpp"

namespace mvd::test {

namespace {

constexpr std::uint64_t kAlignment = 32;

std::string type_id(GgufType t) { return gguf_le32(static_cast<std::uint32_t>(t)); }

std::string f32_bytes(float v) {
  std::uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return gguf_le32(bits);
}

}  // namespace

std::string gguf_le32(std::uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

std::string gguf_le64(std::uint64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

std::string gguf_str(std::string_view s) { return gguf_le64(s.size()) + std::string(s); }

GgufBuilder& GgufBuilder::add_raw_pair(std::string bytes) {
  pairs_ += bytes;
  ++pair_count_;
  return *this;
}

GgufBuilder& GgufBuilder::add_u32(std::string_view key, std::uint32_t v) {
  return add_raw_pair(gguf_str(key) + type_id(GgufType::u32) + gguf_le32(v));
}

GgufBuilder& GgufBuilder::add_i32(std::string_view key, std::int32_t v) {
  return add_raw_pair(gguf_str(key) + type_id(GgufType::i32) + gguf_le32(static_cast<std::uint32_t>(v)));
}

GgufBuilder& GgufBuilder::add_u64(std::string_view key, std::uint64_t v) {
  return add_raw_pair(gguf_str(key) + type_id(GgufType::u64) + gguf_le64(v));
}

GgufBuilder& GgufBuilder::add_i64(std::string_view key, std::int64_t v) {
  return add_raw_pair(gguf_str(key) + type_id(GgufType::i64) + gguf_le64(static_cast<std::uint64_t>(v)));
}

GgufBuilder& GgufBuilder::add_f32(std::string_view key, float v) {
  return add_raw_pair(gguf_str(key) + type_id(GgufType::f32) + f32_bytes(v));
}

GgufBuilder& GgufBuilder::add_bool(std::string_view key, bool v) {
  return add_raw_pair(gguf_str(key) + type_id(GgufType::boolean) + std::string(1, v ? '\1' : '\0'));
}

GgufBuilder& GgufBuilder::add_string(std::string_view key, std::string_view v) {
  return add_raw_pair(gguf_str(key) + type_id(GgufType::string) + gguf_str(v));
}

GgufBuilder& GgufBuilder::add_string_array(std::string_view key, const std::vector<std::string>& v) {
  std::string pair = gguf_str(key) + type_id(GgufType::array) + type_id(GgufType::string) + gguf_le64(v.size());
  for (const auto& s : v) pair += gguf_str(s);
  return add_raw_pair(std::move(pair));
}

GgufBuilder& GgufBuilder::add_f32_array(std::string_view key, const std::vector<float>& v) {
  std::string pair = gguf_str(key) + type_id(GgufType::array) + type_id(GgufType::f32) + gguf_le64(v.size());
  for (float f : v) pair += f32_bytes(f);
  return add_raw_pair(std::move(pair));
}

GgufBuilder& GgufBuilder::add_i32_array(std::string_view key, const std::vector<std::int32_t>& v) {
  std::string pair = gguf_str(key) + type_id(GgufType::array) + type_id(GgufType::i32) + gguf_le64(v.size());
  for (std::int32_t i : v) pair += gguf_le32(static_cast<std::uint32_t>(i));
  return add_raw_pair(std::move(pair));
}

GgufBuilder& GgufBuilder::set_declared_kv_count(std::uint64_t count) {
  count_overridden_ = true;
  declared_count_ = count;
  return *this;
}

GgufBuilder& GgufBuilder::add_tensor_f32(std::string_view name, std::vector<std::uint64_t> dims,
                                         std::vector<float> data) {
  std::uint64_t elements = 1;
  for (auto d : dims) elements *= d;
  if (elements != data.size()) throw std::invalid_argument("tensor data does not match its dims");
  tensors_.push_back({std::string(name), std::move(dims), std::move(data)});
  return *this;
}

std::string GgufBuilder::bytes() const {
  std::string out = "GGUF";
  out += gguf_le32(3);
  out += gguf_le64(tensors_.size());
  out += gguf_le64(count_overridden_ ? declared_count_ : pair_count_);
  out += pairs_;

  std::uint64_t offset = 0;
  for (const auto& t : tensors_) {
    out += gguf_str(t.name);
    out += gguf_le32(static_cast<std::uint32_t>(t.dims.size()));
    for (auto d : t.dims) out += gguf_le64(d);
    out += gguf_le32(0);  // GGML_TYPE_F32
    out += gguf_le64(offset);
    offset += t.data.size() * sizeof(float);
    offset = (offset + kAlignment - 1) / kAlignment * kAlignment;
  }
  if (tensors_.empty()) return out;

  auto pad = [&out] { out.resize((out.size() + kAlignment - 1) / kAlignment * kAlignment, '\0'); };
  pad();
  for (const auto& t : tensors_) {
    const std::size_t at = out.size();
    out.resize(at + t.data.size() * sizeof(float));
    // x86-64 and every CI target are little-endian, as GGUF is.
    std::memcpy(out.data() + at, t.data.data(), t.data.size() * sizeof(float));
    pad();
  }
  return out;
}

namespace {

constexpr std::uint64_t kEmbd = 64;
constexpr std::uint64_t kLayers = 2;
constexpr std::uint64_t kHeads = 4;
constexpr std::uint64_t kFeedForward = 128;

// SentencePiece marks a word start with U+2581.
const std::string kWordMark = "\xE2\x96\x81";

// llama.cpp token types.
constexpr std::int32_t kNormal = 1, kUnknown = 2, kControl = 3, kByte = 6;

constexpr char kChatTemplate[] =
    "{% for message in messages %}"
    "{{ '<|im_start|>' + message['role'] + '\n' + message['content'] + '<|im_end|>' + '\n' }}"
    "{% endfor %}"
    "{% if add_generation_prompt %}{{ '<|im_start|>assistant\n' }}{% endif %}";

}  // namespace

std::string tiny_llama_gguf(const TinyModelSpec& spec) {
  std::vector<std::string> tokens = {"<unk>", "<s>", "</s>"};
  std::vector<float> scores = {0.0f, 0.0f, 0.0f};
  std::vector<std::int32_t> types = {kUnknown, kControl, kControl};
  static const char hex[] = "0123456789ABCDEF";
  for (int b = 0; b < 256; ++b) {
    tokens.push_back(std::string("<0x") + hex[b >> 4] + hex[b & 15] + ">");
    scores.push_back(0.0f);
    types.push_back(kByte);
  }
  tokens.push_back(kWordMark);
  scores.push_back(-1.0f);
  types.push_back(kNormal);
  const std::size_t favoured = tokens.size();
  tokens.push_back(kWordMark + spec.favoured_word);
  scores.push_back(-2.0f);
  types.push_back(kNormal);
  for (const auto& w : spec.other_words) {
    tokens.push_back(kWordMark + w);
    scores.push_back(-3.0f);
    types.push_back(kNormal);
  }
  const std::uint64_t vocab = tokens.size();

  GgufBuilder b;
  b.add_string("general.architecture", "llama")
      .add_string("general.name", "mirvalde-tiny")
      .add_u32("general.file_type", 0)  // all F32
      .add_u32("llama.context_length", spec.context_length)
      .add_u32("llama.embedding_length", kEmbd)
      .add_u32("llama.block_count", kLayers)
      .add_u32("llama.feed_forward_length", kFeedForward)
      .add_u32("llama.attention.head_count", kHeads)
      .add_u32("llama.attention.head_count_kv", kHeads)
      .add_u32("llama.rope.dimension_count", kEmbd / kHeads)
      .add_f32("llama.attention.layer_norm_rms_epsilon", 1e-5f)
      .add_u32("llama.vocab_size", static_cast<std::uint32_t>(vocab))
      .add_string("tokenizer.ggml.model", "llama")
      .add_string_array("tokenizer.ggml.tokens", tokens)
      .add_f32_array("tokenizer.ggml.scores", scores)
      .add_i32_array("tokenizer.ggml.token_type", types)
      .add_u32("tokenizer.ggml.unknown_token_id", 0)
      .add_u32("tokenizer.ggml.bos_token_id", 1)
      .add_u32("tokenizer.ggml.eos_token_id", 2)
      .add_bool("tokenizer.ggml.add_bos_token", true)
      .add_bool("tokenizer.ggml.add_eos_token", false)
      .add_string("tokenizer.chat_template", kChatTemplate);

  auto filled = [](std::uint64_t n, float v) { return std::vector<float>(n, v); };
  // Equal embeddings: the input has no say in the output.
  b.add_tensor_f32("token_embd.weight", {kEmbd, vocab}, filled(kEmbd * vocab, 1.0f));
  b.add_tensor_f32("output_norm.weight", {kEmbd}, filled(kEmbd, 1.0f));
  std::vector<float> output(kEmbd * vocab, 0.0f);
  const std::size_t winner = spec.favour_end ? 2 : favoured;  // 2: </s>, the end-of-text token
  for (std::uint64_t i = 0; i < kEmbd; ++i) output[winner * kEmbd + i] = 1.0f;
  // The normalised hidden state is all ones, so a row's logit is its sum.
  if (!spec.favour_end && spec.end_logit_gap > 0.0f)
    for (std::uint64_t i = 0; i < kEmbd; ++i)
      output[2 * kEmbd + i] = (static_cast<float>(kEmbd) - spec.end_logit_gap) / static_cast<float>(kEmbd);
  b.add_tensor_f32("output.weight", {kEmbd, vocab}, std::move(output));
  for (std::uint64_t l = 0; l < kLayers; ++l) {
    const std::string p = "blk." + std::to_string(l) + ".";
    b.add_tensor_f32(p + "attn_norm.weight", {kEmbd}, filled(kEmbd, 1.0f));
    for (const char* w : {"attn_q.weight", "attn_k.weight", "attn_v.weight", "attn_output.weight"})
      b.add_tensor_f32(p + w, {kEmbd, kEmbd}, filled(kEmbd * kEmbd, 0.0f));
    b.add_tensor_f32(p + "ffn_norm.weight", {kEmbd}, filled(kEmbd, 1.0f));
    b.add_tensor_f32(p + "ffn_gate.weight", {kEmbd, kFeedForward}, filled(kEmbd * kFeedForward, 0.0f));
    b.add_tensor_f32(p + "ffn_up.weight", {kEmbd, kFeedForward}, filled(kEmbd * kFeedForward, 0.0f));
    b.add_tensor_f32(p + "ffn_down.weight", {kFeedForward, kEmbd}, filled(kEmbd * kFeedForward, 0.0f));
  }
  return b.bytes();
}

std::filesystem::path write_tiny_llama_gguf(const std::filesystem::path& path, const TinyModelSpec& spec) {
  write_file(path, tiny_llama_gguf(spec));
  return path;
}

std::string gguf_with_bad_magic(std::string bytes) {
  if (bytes.size() < 4) bytes.resize(4, '\0');
  bytes.replace(0, 4, "GGML");
  return bytes;
}

std::string gguf_truncated(const std::string& bytes, std::size_t length) {
  return bytes.substr(0, std::min(length, bytes.size()));
}

std::filesystem::path make_gguf_folder(const std::filesystem::path& path) {
  std::filesystem::create_directories(path);
  write_file(path / "inside.txt", "not a model");
  return path;
}

}  // namespace mvd::test
