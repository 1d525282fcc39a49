// Names through a whole run: a deed with names in mixed case and in capitals,
// anonymised with numbered pseudonyms. The recogniser is a stand-in that
// knows a fixed list of names, so the test shows what the run does with the
// entities, not how well a model finds them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "support/pipeline_fixtures.hpp"
#include "velatro/ner.hpp"
#include "velatro/pipeline.hpp"
#include "velatro/text.hpp"

namespace velatro {
namespace {

using fixtures::all_text;
using fixtures::lines_pdf;

// Reports every occurrence of each of its names as a person.
class GazetteerModel : public nlp::Model {
 public:
  GazetteerModel(std::string id, std::vector<std::u32string> names)
      : id_(std::move(id)), names_(std::move(names)) {}
  const std::string& id() const noexcept override { return id_; }
  std::vector<nlp::Entity> recognise(std::u32string_view text) const override {
    std::vector<nlp::Entity> out;
    for (const std::u32string& name : names_) {
      for (std::size_t at = text.find(name); at != std::u32string_view::npos;
           at = text.find(name, at + 1)) {
        out.push_back({at, at + name.size(), "PER", "PROPN"});
      }
    }
    return out;
  }

 private:
  std::string id_;
  std::vector<std::u32string> names_;
};

constexpr const char* MODEL_ID = "it_prova_atti";

// The recogniser sees capitals in title case, so "BIANCHI LUCA" reaches it
// as "Bianchi Luca".
void install_model() {
  ner::detail::shared_model_cache().put(
      MODEL_ID, std::make_shared<GazetteerModel>(
                    MODEL_ID, std::vector<std::u32string>{U"Dott.ssa Carla Fontana", U"Anna Verdi",
                                                          U"Bianchi Luca"}));
}

const std::vector<std::vector<std::string>> DEED = {
    {
        "REPERTORIO N. 4521        RACCOLTA N. 1187",
        "L'anno 2024, il giorno 12 marzo, in Roma, innanzi a me",
        "Dott.ssa Carla Fontana, Notaio in Roma, sono presenti:",
        "BIANCHI LUCA, nato a Torino il 3 maggio 1970;",
        "la Sig.ra Anna Verdi, nata a Napoli il 9 giugno 1975;",
        "NERI UGO, testimone.",
    },
    {
        "La parte venditrice Anna Verdi vende a Bianchi Luca",
        "l'immobile sito in Firenze. Firmato: Carla Fontana",
    },
};

Config names_config() {
  Config config;
  config.mode = "pseudo";
  config.use_ner = true;
  config.ner_model = MODEL_ID;
  return config;
}

bool has(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

TEST(NamesInARun, DeedAnonymisedWithPseudonyms) {
  install_model();
  const auto [bytes, report] = anonymize_bytes(lines_pdf(DEED), names_config());

  // page (from 1), text, source of every finding
  std::vector<std::tuple<int, std::string, std::string>> found;
  for (const PageReport& page : report.pages) {
    for (const Finding& f : page.findings) {
      EXPECT_EQ(f.entity(), "PERSONA");
      found.emplace_back(page.number, text::to_utf8(f.text()), f.source());
    }
  }
  const std::string ner = std::string("ner:") + MODEL_ID;
  EXPECT_EQ(found, (std::vector<std::tuple<int, std::string, std::string>>{
                       {1, "Carla Fontana", ner},  // the title stays out
                       {1, "BIANCHI LUCA", ner},   // the recogniser's beats the pair's
                       {1, "Anna Verdi", ner},
                       {1, "NERI UGO", "pattern:allcaps-name"},  // missed by the recogniser
                       {2, "Anna Verdi", ner},
                       {2, "Bianchi Luca", ner},
                       {2, "Carla Fontana", "lexicon:nomi"},  // missed by the recogniser, Carla is a given name
                   }));

  const std::string out = all_text(bytes);
  for (const char* gone : {"Carla", "Fontana", "Anna", "Verdi", "BIANCHI", "Bianchi", "LUCA",
                           "Luca", "NERI", "UGO"}) {
    EXPECT_FALSE(has(out, gone)) << gone << " in " << out;
  }
  for (const char* kept : {"REPERTORIO", "RACCOLTA", "Dott.ssa", "Notaio in Roma", "Sig.ra",
                           "Torino", "Napoli", "testimone", "venditrice", "Firenze"}) {
    EXPECT_TRUE(has(out, kept)) << kept << " in " << out;
  }
  // Numbers follow the first appearance; the same person keeps the same
  // number whatever the case ("BIANCHI LUCA", "Bianchi Luca"), and "Carla
  // Fontana" on page 2 keeps the number it got on page 1.
  const std::vector<std::string> pages = fixtures::page_texts(bytes);
  ASSERT_EQ(pages.size(), 2u);
  const auto labels_in = [](const std::string& page) {
    std::vector<int> numbers;
    for (int n = 1; n <= 9; ++n) {
      if (has(page, "[PERSONA " + std::to_string(n) + "]")) numbers.push_back(n);
    }
    return numbers;
  };
  EXPECT_EQ(labels_in(pages[0]), (std::vector<int>{1, 2, 3, 4})) << pages[0];
  EXPECT_EQ(labels_in(pages[1]), (std::vector<int>{1, 2, 3})) << pages[1];
}

TEST(NamesInARun, APersonFoundOnceIsFoundOnEveryPage) {
  ner::detail::shared_model_cache().put(
      MODEL_ID, std::make_shared<GazetteerModel>(MODEL_ID, std::vector<std::u32string>{U"Marco Russi"}));
  const std::vector<std::vector<std::string>> deed = {
      {"Interviene il sig. Marco Russi, nato a Faenza."},
      {"Ha firmato l'avv. Russi, proprietario."},
  };
  const auto [bytes, report] = anonymize_bytes(lines_pdf(deed), names_config());
  std::vector<std::tuple<int, std::string, std::string>> found;
  for (const PageReport& page : report.pages)
    for (const Finding& f : page.findings) found.emplace_back(page.number, text::to_utf8(f.text()), f.source());
  EXPECT_EQ(found, (std::vector<std::tuple<int, std::string, std::string>>{
                       {1, "Marco Russi", std::string("ner:") + MODEL_ID},
                       {2, "Russi", "documento:persona"},  // a surname that is also a word, after a title
                   }));
  const std::vector<std::string> pages = fixtures::page_texts(bytes);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_FALSE(has(pages[1], "Russi")) << pages[1];
  EXPECT_TRUE(has(pages[1], "Ha firmato")) << pages[1];
  install_model();
}

TEST(NamesInARun, WithoutNamesNoNameIsTouched) {
  install_model();
  Config config = names_config();
  config.use_ner = false;
  const Report report = analyze(lines_pdf(DEED), config);
  EXPECT_TRUE(report.findings().empty());
}

TEST(NamesInARun, MissingModelStopsTheRun) {
  Config config = names_config();
  config.ner_model = "it_modello_non_installato";
  try {
    anonymize_bytes(lines_pdf(DEED), config);
    FAIL() << "expected NerUnavailable";
  } catch (const NerUnavailable& e) {
    const std::string expected = nlp::engine_present()
                                     ? ner::detail::model_missing_message(config.ner_model)
                                     : ner::detail::engine_missing_message();
    EXPECT_EQ(e.what(), expected);
  }
}

}  // namespace
}  // namespace velatro
