// Model files and loading: round trip, deterministic training, the load
// outcomes, and damaged files.
#include <gtest/gtest.h>

#ifdef VELATRO_HAVE_NLP

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "support/nlp_tiny_model.hpp"
#include "velatro/nlp/binary_io.hpp"
#include "velatro/nlp/chars.hpp"
#include "velatro/nlp/pipeline.hpp"

namespace velatro::nlp {
namespace {

namespace fs = std::filesystem;

const std::vector<std::u32string> TEXTS = {
    U"Il signor Mario Rossi abita a Roma.",
    U"La signora Anna Verdi vende la casa di Milano. Luca Bianchi lavora per la Fiat a Torino.",
    U"IL NOTAIO PAOLO NERI LEGGE L'ATTO.",
    U"",
};

// The model trained once for the whole suite.
const std::shared_ptr<const Pipeline>& tiny() {
  static const auto model = testing::train_tiny_model("tiny");
  return model;
}

void write_bytes(const fs::path& p, const std::vector<char>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool same_entities(const std::vector<Entity>& a, const std::vector<Entity>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].start != b[i].start || a[i].end != b[i].end || a[i].label != b[i].label ||
        a[i].head_pos != b[i].head_pos)
      return false;
  return true;
}

// A file split into its parts, to build damaged or crafted variants.
struct FileParts {
  std::vector<char> header;  // magic, format, card size
  nlohmann::ordered_json card;
  std::vector<char> payload;

  static FileParts split(const std::vector<char>& bytes) {
    FileParts p;
    std::uint32_t card_size = 0;
    std::memcpy(&card_size, bytes.data() + 12, 4);
    p.header.assign(bytes.begin(), bytes.begin() + 16);
    p.card = nlohmann::ordered_json::parse(bytes.begin() + 16, bytes.begin() + 16 + card_size);
    p.payload.assign(bytes.begin() + 16 + card_size, bytes.end());
    return p;
  }
  // Reassembles, with the checksum made to match the payload.
  std::vector<char> join(bool fix_checksum = true) {
    if (fix_checksum) {
      std::uint64_t h = 0xCBF29CE484222325ULL;
      for (char c : payload) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001B3ULL;
      }
      char buf[17];
      std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
      card["weights"]["fnv1a64"] = buf;
      card["weights"]["bytes"] = payload.size();
    }
    const std::string text = card.dump();
    std::vector<char> out(header.begin(), header.end());
    const auto size = static_cast<std::uint32_t>(text.size());
    std::memcpy(out.data() + 12, &size, 4);
    out.insert(out.end(), text.begin(), text.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
  }
};

class TempModels : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velatro_models_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    const char* old = std::getenv("VELATRO_MODELS");
    had_env_ = old != nullptr;
    if (had_env_) old_env_ = old;
    ::setenv("VELATRO_MODELS", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (had_env_) ::setenv("VELATRO_MODELS", old_env_.c_str(), 1);
    else ::unsetenv("VELATRO_MODELS");
    fs::remove_all(dir_);
  }
  fs::path dir_;
  bool had_env_ = false;
  std::string old_env_;
};

TEST(ModelFile, RoundTripKeepsEveryPrediction) {
  const auto bytes = serialise_model(*tiny());
  const auto loaded = parse_model(bytes, "tiny");
  EXPECT_EQ(loaded->id(), "tiny");
  EXPECT_EQ(loaded->parser().labels(), tiny()->parser().labels());
  EXPECT_EQ(loaded->recogniser().labels(), tiny()->recogniser().labels());
  for (const auto& text : TEXTS) {
    EXPECT_TRUE(same_entities(loaded->recognise(text), tiny()->recognise(text))) << chars::to_utf8(text);
    Doc a = make_doc(text), b = make_doc(text);
    tiny()->annotate(a);
    loaded->annotate(b);
    EXPECT_EQ(a.tags, b.tags);
    EXPECT_EQ(a.heads, b.heads);
    EXPECT_EQ(a.deprels, b.deprels);
    EXPECT_EQ(a.ner, b.ner);
  }
  EXPECT_EQ(serialise_model(*loaded), bytes) << "saving a loaded model gives the same file";
}

TEST(ModelFile, TrainingIsDeterministic) {
  EXPECT_EQ(serialise_model(*testing::train_tiny_model("tiny")), serialise_model(*tiny()));
}

TEST(ModelFile, TinyModelLearnsItsSentences) {
  // Sanity check that training works at all: the model recalls the people
  // of its own training sentences.
  const std::u32string text = U"Il signor Mario Rossi abita a Roma.";
  const auto entities = tiny()->recognise(text);
  bool found = false;
  for (const auto& e : entities)
    if (e.label == "PER" && text.substr(e.start, e.end - e.start) == U"Mario Rossi") found = true;
  EXPECT_TRUE(found);
}

TEST_F(TempModels, LoadOutcomes) {
  EXPECT_TRUE(engine_present());
  save_model(*tiny(), dir_ / "tiny.vlm");
  EXPECT_EQ(models_directory(), dir_);

  const auto loaded = load_model("tiny");
  ASSERT_EQ(loaded.status, LoadStatus::loaded);
  ASSERT_NE(loaded.model, nullptr);
  EXPECT_EQ(loaded.model->id(), "tiny");
  EXPECT_TRUE(same_entities(loaded.model->recognise(TEXTS[0]), tiny()->recognise(TEXTS[0])));

  for (const char* id : {"absent", "", "../tiny", "tiny/../tiny", ".tiny", "/tmp/tiny"}) {
    const auto missing = load_model(id);
    EXPECT_EQ(missing.status, LoadStatus::model_missing) << id;
    EXPECT_EQ(missing.model, nullptr) << id;
  }
}

TEST_F(TempModels, FileNamingAnotherModelIsRefused) {
  save_model(*tiny(), dir_ / "other.vlm");
  try {
    load_model("other");
    FAIL() << "expected ModelFileError";
  } catch (const ModelFileError& e) {
    EXPECT_NE(std::string(e.what()).find("contiene il modello 'tiny'"), std::string::npos) << e.what();
  }
}

struct Damage {
  const char* name;
  std::vector<char> (*make)(const std::vector<char>&);
  const char* message;  // part of the error text
};

const Damage DAMAGES[] = {
    {"empty", [](const std::vector<char>&) { return std::vector<char>(); }, "non è un modello di Velatro"},
    {"not a model", [](const std::vector<char>&) { return std::vector<char>{'%', 'P', 'D', 'F', '-', '1'}; },
     "non è un modello di Velatro"},
    {"header only",
     [](const std::vector<char>& b) { return std::vector<char>(b.begin(), b.begin() + 10); }, "danneggiato"},
    {"card cut",
     [](const std::vector<char>& b) { return std::vector<char>(b.begin(), b.begin() + 40); }, "scheda"},
    {"weights cut",
     [](const std::vector<char>& b) { return std::vector<char>(b.begin(), b.end() - 100); }, "pesi troncati"},
    {"weights changed",
     [](const std::vector<char>& b) {
       auto c = b;
       c[c.size() - 50] ^= 0x5A;
       return c;
     },
     "somma di controllo"},
    {"other format",
     [](const std::vector<char>& b) {
       auto c = b;
       c[8] = 9;
       return c;
     },
     "formato 9"},
    {"format of the first models",
     [](const std::vector<char>& b) {
       auto c = b;
       c[8] = 1;
       return c;
     },
     "formato 1, questa versione di Velatro legge il formato 2"},
    {"beam width zero",
     [](const std::vector<char>& b) {
       auto p = FileParts::split(b);
       p.card["ner_beam_width"] = 0;
       return p.join();
     },
     "ampiezza del fascio"},
    {"beam width not a number",
     [](const std::vector<char>& b) {
       auto p = FileParts::split(b);
       p.card["ner_beam_width"] = "wide";
       return p.join();
     },
     "ampiezza del fascio"},
    {"card not json",
     [](const std::vector<char>& b) {
       auto c = b;
       c[16] = '#';
       return c;
     },
     "scheda del modello illeggibile"},
    {"other feature set",
     [](const std::vector<char>& b) {
       auto p = FileParts::split(b);
       p.card["feature_set"] = FEATURE_SET + 1;
       return p.join();
     },
     "va riaddestrato"},
    {"labels missing",
     [](const std::vector<char>& b) {
       auto p = FileParts::split(b);
       p.card.erase("labels");
       return p.join();
     },
     "etichette mancanti"},
    {"extra bytes",
     [](const std::vector<char>& b) {
       auto p = FileParts::split(b);
       p.payload.push_back(0);
       return p.join();
     },
     "dati in eccesso"},
};

class DamagedFile : public TempModels, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedFile, ThrowsAClearError) {
  const auto& d = GetParam();
  write_bytes(dir_ / "tiny.vlm", d.make(serialise_model(*tiny())));
  try {
    load_model("tiny");
    FAIL() << "expected ModelFileError";
  } catch (const ModelFileError& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find(d.message), std::string::npos) << what;
    EXPECT_NE(what.find("tiny.vlm"), std::string::npos) << "names the file: " << what;
  }
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedFile, ::testing::ValuesIn(DAMAGES), [](const auto& info) {
  std::string name = info.param.name;
  for (auto& ch : name)
    if (ch == ' ') ch = '_';
  return name;
});

TEST(ModelFile, CraftedWeightsNeverReadOutOfBounds) {
  // Payload bytes changed with a matching checksum: the structure checks
  // must refuse the file, or the model must still work.
  const auto good = FileParts::split(serialise_model(*tiny()));
  std::mt19937_64 rng(99);
  int refused = 0;
  for (int round = 0; round < 300; ++round) {
    auto parts = good;
    const int changes = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < changes; ++k) parts.payload[rng() % parts.payload.size()] = static_cast<char>(rng());
    std::shared_ptr<const Pipeline> model;
    try {
      model = parse_model(parts.join(), "tiny");
    } catch (const ModelFileError&) {
      ++refused;
      continue;
    }
    for (const auto& text : TEXTS) model->recognise(text);
  }
  EXPECT_GT(refused, 0);
}

// recognise_only() gives what recognise() gives and the filter accepts,
// head words included, though it parses only the sentences it needs: for the
// model in memory and for one read from its file, whose weights are views of
// the mapped file.
TEST_F(TempModels, RecogniseOnlyGivesTheFilteredEntities) {
  save_model(*tiny(), dir_ / "tiny.vlm");
  const std::shared_ptr<const Model> models[] = {tiny(), read_model(dir_ / "tiny.vlm", "tiny")};
  const struct {
    const char* name;
    Model::Filter keep;
  } filters[] = {
      {"every entity", [](std::string_view, std::size_t, std::size_t) { return true; }},
      {"none", [](std::string_view, std::size_t, std::size_t) { return false; }},
      {"persons", [](std::string_view label, std::size_t, std::size_t) { return label == "PER"; }},
      {"places and organisations", [](std::string_view label, std::size_t, std::size_t) { return label != "PER"; }},
      {"of two words or more",
       [](std::string_view, std::size_t start, std::size_t end) { return end - start > 6; }},
  };
  for (const auto& model : models) {
    for (const auto& text : TEXTS) {
      const auto all = model->recognise(text);
      for (const auto& filter : filters) {
        std::vector<Entity> want;
        for (const Entity& e : all)
          if (filter.keep(e.label, e.start, e.end)) want.push_back(e);
        EXPECT_TRUE(same_entities(model->recognise_only(text, filter.keep), want))
            << filter.name << ": " << chars::to_utf8(text);
      }
    }
  }
}

// The weights of a model read from its file stay readable while any part of
// the model is kept, after the model itself is gone.
TEST_F(TempModels, PartsOfAMappedModelOutliveIt) {
  save_model(*tiny(), dir_ / "tiny.vlm");
  auto loaded = read_model(dir_ / "tiny.vlm", "tiny");
  const Tagger tagger = loaded->tagger();
  const EntityRecogniser recogniser = loaded->recogniser();
  loaded.reset();
  fs::remove(dir_ / "tiny.vlm");
  for (const auto& text : TEXTS) {
    Doc a = make_doc(text), b = make_doc(text);
    tiny()->tagger().process(a);
    tiny()->recogniser().process(a);
    tagger.process(b);
    recogniser.process(b);
    EXPECT_EQ(a.tags, b.tags) << chars::to_utf8(text);
    EXPECT_EQ(a.ner, b.ner) << chars::to_utf8(text);
  }
}

// A table answers from its stored index until it has served as many keys as
// it holds, then from the look-up table built for speed: the scores are the
// same to the last bit either way, unknown keys adding nothing.
TEST(Weights, ScoresAreTheSameBeforeAndAfterTheLookUpTableIsBuilt) {
  std::vector<std::pair<std::uint64_t, WeightTable::Row>> rows;
  for (std::uint64_t k = 1; k <= 300; ++k)
    rows.push_back({k * 0x9E3779B97F4A7C15ULL, {{static_cast<std::uint16_t>(k % 5), 0.25f * static_cast<float>(k)},
                                                {static_cast<std::uint16_t>((k + 2) % 5), -1.5f}}});
  const WeightTable table(5, rows);
  ASSERT_EQ(table.features(), 300u);
  const std::vector<std::uint64_t> keys = {rows[0].first, rows[7].first, 12345, rows[299].first, rows[7].first};
  const auto scores_of = [&] {
    std::vector<float> scores(5, 0.0f);
    table.score(keys, scores);
    return scores;
  };
  const auto before = scores_of();  // from the index
  std::vector<std::uint64_t> all;
  for (const auto& [key, row] : rows) all.push_back(key);
  std::vector<float> ignored(5, 0.0f);
  table.score(all, ignored);  // enough keys to build the look-up table
  EXPECT_EQ(scores_of(), before);
  const WeightTable copy = table;
  std::vector<float> from_copy(5, 0.0f);
  copy.score(keys, from_copy);
  EXPECT_EQ(from_copy, before);
  EXPECT_NE(before, std::vector<float>(5, 0.0f));
}

}  // namespace
}  // namespace velatro::nlp

#endif
