// A tiny language model trained on a handful of sentences, for tests that
// need a real model without depending on the committed one.
#pragma once

#include <memory>

#include "velatro/nlp/pipeline.hpp"
#include "velatro/nlp/train/train.hpp"

namespace velatro::testing {

// The few annotated sentences the tiny model learns from.
nlp::TrainingData tiny_training_data();
nlp::TrainSettings tiny_settings();
// Trains a model named `name` (a fresh training on every call).
std::shared_ptr<const nlp::Pipeline> train_tiny_model(const std::string& name = "tiny");

}  // namespace velatro::testing
