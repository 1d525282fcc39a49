#include "velatro/nlp/pipeline.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "velatro/nlp/binary_io.hpp"

namespace velatro::nlp {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr char MAGIC[8] = {'V', 'E', 'L', 'A', 'T', 'R', 'O', 'M'};
constexpr std::uint32_t MAX_CARD_BYTES = 1u << 20;

std::uint64_t fnv1a64(std::span<const char> bytes) {
  std::uint64_t h = 0xCBF29CE484222325ULL;
  for (char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001B3ULL;
  }
  return h;
}

std::string hex64(std::uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

[[noreturn]] void damaged(const std::string& why) {
  throw ModelFileError("file del modello danneggiato: " + why);
}

std::vector<std::string> string_list(const ordered_json& card, const char* part) {
  try {
    return card.at("labels").at(part).get<std::vector<std::string>>();
  } catch (const nlohmann::json::exception&) {
    damaged(std::string("etichette mancanti nella scheda (") + part + ")");
  }
}

}  // namespace

Pipeline::Pipeline(ordered_json card, Tagger tagger, Parser parser, EntityRecogniser recogniser)
    : card_(std::move(card)),
      tagger_(std::move(tagger)),
      parser_(std::move(parser)),
      recogniser_(std::move(recogniser)) {
  if (!card_.is_object() || !card_.contains("name") || !card_["name"].is_string())
    damaged("la scheda non indica il nome del modello");
  id_ = card_["name"].get<std::string>();
  if (tagger_.weights().classes() != UPOS_TAGS.size() || tagger_.second_pass().classes() != UPOS_TAGS.size())
    damaged("etichette del tagger incoerenti");
  std::vector<std::string> upos(UPOS_TAGS.begin(), UPOS_TAGS.end());
  card_["labels"] = {{"tagger", upos}, {"parser", parser_.labels()}, {"ner", recogniser_.labels()}};
  card_["ner_beam_width"] = recogniser_.beam_width();
}

std::size_t head_token(const Doc& doc, std::size_t first, std::size_t last) {
  std::size_t best = first;
  std::size_t best_depth = static_cast<std::size_t>(-1);
  const std::size_t limit = doc.size();
  for (std::size_t i = first; i < last; ++i) {
    std::size_t depth = 0;
    std::int32_t h = doc.heads.empty() ? -1 : doc.heads[i];
    while (h >= 0 && depth <= limit) {
      ++depth;
      h = doc.heads[static_cast<std::size_t>(h)];
    }
    if (depth < best_depth) {
      best_depth = depth;
      best = i;
    }
  }
  return best;
}

void Pipeline::annotate(Doc& doc) const {
  tagger_.process(doc);
  parser_.process(doc);
  recogniser_.process(doc);
}

namespace {

// Whether the tree is needed to name the head word's tag of the entity
// [first, last): the head is one of its tokens, so when they all bear one
// tag, that is the head's tag whatever the tree.
bool needs_tree(const Doc& doc, std::size_t first, std::size_t last) {
  for (std::size_t i = first + 1; i < last; ++i)
    if (doc.tags[i] != doc.tags[first]) return true;
  return false;
}

}  // namespace

void Pipeline::annotate_for_entities(Doc& doc) const {
  tagger_.process(doc);
  recogniser_.process(doc);
  // Only the head word of each entity needs the tree: parse just the
  // sentences that hold an entity whose head's tag its tokens alone do not
  // give.
  std::vector<std::size_t> which;
  for (std::size_t s = 0; s < doc.sentences.size(); ++s) {
    const auto& sent = doc.sentences[s];
    const auto tags = std::span<const std::uint8_t>(doc.ner).subspan(sent.first, sent.size());
    if (std::all_of(tags.begin(), tags.end(), [](std::uint8_t t) { return t == 0; })) continue;
    const auto spans = spans_from_bilou(tags);
    if (std::any_of(spans.begin(), spans.end(), [&](const EntitySpan& span) {
          return needs_tree(doc, sent.first + span.first, sent.first + span.last);
        }))
      which.push_back(s);
  }
  parser_.process(doc, which);
}

Entity Pipeline::entity_of(const Doc& doc, std::size_t first, std::size_t last, int label) const {
  const std::size_t head = head_token(doc, first, last);
  return {doc.tokens[first].start, doc.tokens[last - 1].end, recogniser_.labels()[static_cast<std::size_t>(label)],
          std::string(UPOS_TAGS[doc.tags[head]])};
}

std::vector<Entity> Pipeline::entities(const Doc& doc) const {
  std::vector<Entity> out;
  for (const auto& sent : doc.sentences) {
    const auto tags = std::span<const std::uint8_t>(doc.ner).subspan(sent.first, sent.size());
    for (const auto& span : spans_from_bilou(tags))
      out.push_back(entity_of(doc, sent.first + span.first, sent.first + span.last, span.label));
  }
  return out;
}

std::vector<Entity> Pipeline::recognise(std::u32string_view text) const {
  Doc doc = make_doc(std::u32string(text));
  annotate_for_entities(doc);
  return entities(doc);
}

std::vector<Entity> Pipeline::recognise_only(std::u32string_view text, const Filter& keep) const {
  Doc doc = make_doc(std::u32string(text));
  tagger_.process(doc);
  recogniser_.process(doc);
  // The entities kept, and the sentences that one of them needs parsed.
  std::vector<EntitySpan> kept;  // token offsets in the doc
  std::vector<std::size_t> which;
  for (std::size_t s = 0; s < doc.sentences.size(); ++s) {
    const auto& sent = doc.sentences[s];
    const auto tags = std::span<const std::uint8_t>(doc.ner).subspan(sent.first, sent.size());
    if (std::all_of(tags.begin(), tags.end(), [](std::uint8_t t) { return t == 0; })) continue;
    bool tree = false;
    for (const auto& span : spans_from_bilou(tags)) {
      const std::size_t first = sent.first + span.first, last = sent.first + span.last;
      if (!keep(recogniser_.labels()[static_cast<std::size_t>(span.label)], doc.tokens[first].start,
                doc.tokens[last - 1].end))
        continue;
      kept.push_back({first, last, span.label});
      tree = tree || needs_tree(doc, first, last);
    }
    if (tree) which.push_back(s);
  }
  parser_.process(doc, which);
  std::vector<Entity> out;
  out.reserve(kept.size());
  for (const EntitySpan& span : kept) out.push_back(entity_of(doc, span.first, span.last, span.label));
  return out;
}

std::vector<char> serialise_model(const Pipeline& model) {
  ByteWriter payload;
  model.tagger().weights().write(payload);
  model.parser().weights().write(payload);
  model.recogniser().weights().write(payload);
  model.recogniser().gazetteer().write(payload);
  model.tagger().clusters().write(payload);
  model.tagger().second_pass().write(payload);

  ordered_json card = model.card();
  card["format"] = FILE_FORMAT;
  card["feature_set"] = FEATURE_SET;
  card["weights"] = {{"bytes", payload.bytes().size()}, {"fnv1a64", hex64(fnv1a64(payload.bytes()))}};
  const std::string card_text = card.dump(2);

  ByteWriter file;
  for (char c : MAGIC) file.put(c);
  file.put<std::uint32_t>(FILE_FORMAT);
  file.put<std::uint32_t>(static_cast<std::uint32_t>(card_text.size()));
  auto& bytes = file.bytes();
  bytes.insert(bytes.end(), card_text.begin(), card_text.end());
  bytes.insert(bytes.end(), payload.bytes().begin(), payload.bytes().end());
  return std::move(bytes);
}

void save_model(const Pipeline& model, const fs::path& path) {
  const auto bytes = serialise_model(model);
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw std::runtime_error("impossibile scrivere il modello in " + tmp.string());
  }
  fs::rename(tmp, path);
}

namespace {

// `owner`, when set, keeps `bytes` readable: the weights are then views of
// them instead of copies.
std::shared_ptr<const Pipeline> parse_model_bytes(std::span<const char> bytes, const std::string& expected_id,
                                                  std::shared_ptr<const void> owner) {
  ByteReader head(bytes);
  if (bytes.size() < sizeof MAGIC || !std::equal(std::begin(MAGIC), std::end(MAGIC), bytes.begin()))
    damaged("non è un modello di Velatro");
  for (std::size_t i = 0; i < sizeof MAGIC; ++i) head.get<char>();
  const auto format = head.get<std::uint32_t>();
  if (format != FILE_FORMAT)
    throw ModelFileError("il file del modello ha il formato " + std::to_string(format) +
                         ", questa versione di Velatro legge il formato " + std::to_string(FILE_FORMAT));
  const auto card_size = head.get<std::uint32_t>();
  if (card_size > MAX_CARD_BYTES || card_size > head.remaining()) damaged("scheda del modello troncata");
  const std::size_t card_at = sizeof MAGIC + 8;
  const auto card_bytes = bytes.subspan(card_at, card_size);
  const auto payload = bytes.subspan(card_at + card_size);

  ordered_json card;
  try {
    card = ordered_json::parse(card_bytes.begin(), card_bytes.end());
  } catch (const nlohmann::json::exception&) {
    damaged("scheda del modello illeggibile");
  }
  std::string name;
  std::uint64_t payload_size = 0;
  std::string checksum;
  int feature_set = 0;
  try {
    name = card.at("name").get<std::string>();
    feature_set = card.at("feature_set").get<int>();
    payload_size = card.at("weights").at("bytes").get<std::uint64_t>();
    checksum = card.at("weights").at("fnv1a64").get<std::string>();
  } catch (const nlohmann::json::exception&) {
    damaged("scheda del modello incompleta");
  }
  if (feature_set != FEATURE_SET)
    throw ModelFileError("il modello '" + name + "' è stato creato per un'altra versione del motore linguistico (" +
                         std::to_string(feature_set) + " invece di " + std::to_string(FEATURE_SET) +
                         "): va riaddestrato");
  if (!expected_id.empty() && name != expected_id)
    throw ModelFileError("il file del modello '" + expected_id + "' contiene il modello '" + name + "'");
  if (payload.size() != payload_size) damaged("pesi troncati");
  if (hex64(fnv1a64(payload)) != checksum) damaged("somma di controllo dei pesi errata");

  const auto upos = string_list(card, "tagger");
  if (upos != std::vector<std::string>(UPOS_TAGS.begin(), UPOS_TAGS.end())) damaged("etichette del tagger diverse");
  auto deprels = string_list(card, "parser");
  auto ner_labels = string_list(card, "ner");
  std::size_t beam_width = 1;
  try {
    beam_width = card.value("ner_beam_width", std::size_t{1});
  } catch (const nlohmann::json::exception&) {
    damaged("ampiezza del fascio delle entità illeggibile");
  }

  ByteReader in(payload, std::move(owner));
  WeightTable tagger_weights, parser_weights, ner_weights;
  Gazetteer gazetteer;
  tagger_weights.read(in);
  parser_weights.read(in);
  ner_weights.read(in);
  gazetteer.read(in);
  WordClusters clusters;
  clusters.read(in);
  WeightTable second_pass;
  second_pass.read(in);
  if (in.remaining() != 0) damaged("dati in eccesso dopo i pesi");
  return std::make_shared<const Pipeline>(std::move(card),
                                          Tagger(std::move(tagger_weights), std::move(clusters), std::move(second_pass)),
                                          Parser(std::move(deprels), std::move(parser_weights)),
                                          EntityRecogniser(std::move(ner_labels), std::move(ner_weights),
                                                           std::move(gazetteer), beam_width));
}

}  // namespace

std::shared_ptr<const Pipeline> parse_model(std::span<const char> bytes, const std::string& expected_id) {
  return parse_model_bytes(bytes, expected_id, nullptr);
}

namespace {

// The bytes of a model file. On POSIX systems the file is mapped read-only
// and its pages are read in at once from the page cache: no buffer to clear
// and fill, which costs more than the copy itself for a file of tens of
// megabytes, and the weights are read where they lie. A model file in use
// must therefore be replaced, not rewritten in place: save_model() writes a
// new file and renames it over the old one, as package managers do.
class ModelBytes {
 public:
  explicit ModelBytes(const fs::path& path) {
#ifndef _WIN32
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("impossibile aprire il modello " + path.string());
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      throw std::runtime_error("impossibile leggere il modello " + path.string());
    }
    size_ = static_cast<std::size_t>(st.st_size);
    if (size_ > 0) {
      void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
      if (p == MAP_FAILED) {
        ::close(fd);
        throw std::runtime_error("impossibile leggere il modello " + path.string());
      }
      mapped_ = static_cast<const char*>(p);
    }
    ::close(fd);
#else
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) throw std::runtime_error("impossibile aprire il modello " + path.string());
    const std::streamoff size = in.tellg();
    if (size < 0) throw std::runtime_error("impossibile leggere il modello " + path.string());
    buffer_.resize(static_cast<std::size_t>(size));
    in.seekg(0);
    in.read(buffer_.data(), size);
    if (!in) throw std::runtime_error("impossibile leggere il modello " + path.string());
    size_ = buffer_.size();
#endif
  }
  ~ModelBytes() {
#ifndef _WIN32
    if (mapped_ != nullptr) ::munmap(const_cast<char*>(mapped_), size_);
#endif
  }
  ModelBytes(const ModelBytes&) = delete;
  ModelBytes& operator=(const ModelBytes&) = delete;

  std::span<const char> bytes() const noexcept {
    return mapped_ != nullptr ? std::span<const char>(mapped_, size_) : std::span<const char>(buffer_);
  }

 private:
  const char* mapped_ = nullptr;
  std::size_t size_ = 0;
  std::vector<char> buffer_;
};

}  // namespace

std::shared_ptr<const Pipeline> read_model(const fs::path& path, const std::string& expected_id) {
  // The weights stay views of the file's bytes for as long as the model lives.
  const auto bytes = std::make_shared<const ModelBytes>(path);
  try {
    return parse_model_bytes(bytes->bytes(), expected_id, bytes);
  } catch (const ModelFileError& e) {
    throw ModelFileError(path.string() + ": " + e.what());
  }
}

bool is_valid_model_id(std::string_view id) noexcept {
  if (id.empty() || id.size() > 128 || id.front() == '.') return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
  });
}

fs::path models_directory() {
  if (const char* env = std::getenv("VELATRO_MODELS"); env != nullptr && *env != '\0') return fs::path(env);
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const fs::path share = fs::path(VELATRO_SHARE_SUBDIR);
    const fs::path dir = (share.is_absolute() ? share : exe.parent_path() / ".." / share) / "models";
    if (fs::is_directory(dir, ec)) return dir.lexically_normal();
  }
  return fs::path(VELATRO_SOURCE_MODELS_DIR);
}

bool engine_present() noexcept { return true; }

LoadResult load_model(const std::string& id) {
  if (!is_valid_model_id(id)) return {LoadStatus::model_missing, nullptr};
  const fs::path path = models_directory() / (id + std::string(MODEL_FILE_EXTENSION));
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return {LoadStatus::model_missing, nullptr};
  return {LoadStatus::loaded, read_model(path, id)};
}

}  // namespace velatro::nlp
