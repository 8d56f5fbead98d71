// The one way the nodes that build from a model (an archive, a zoo description or a zoo model
// name) turn it into an NN archive.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "zelvio/modelzoo/NNModelDescription.hpp"
#include "zelvio/nn_archive/NNArchive.hpp"

namespace zel {
class Device;
namespace detail {

/// The model forms the nodes' `build` takes.
using ModelForm = std::variant<NNModelDescription, NNArchive, std::string>;

/// An archive as it is; a copy of a description, or a description naming the model, through
/// `fromZoo`. A variant left without a value fails with "Unsupported model type passed to
/// <node>::build".
NNArchive archiveForModel(const ModelForm& model, const char* node, const std::function<NNArchive(NNModelDescription&)>& fromZoo);

/// Fetches the described model through the zoo's cache and opens it as an archive. A description
/// without a platform takes the device's, or fails with `noDevice` when there is none; a model
/// that is not an archive fails with `notArchive`.
NNArchive zooArchive(NNModelDescription& description, const std::shared_ptr<Device>& device, const char* noDevice, const char* notArchive);

}  // namespace detail
}  // namespace zel
