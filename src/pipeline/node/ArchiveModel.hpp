// How the nodes that take their model from an NN archive pick the set-up for its model type.
#pragma once

#include <stdexcept>

#include "zelvio/nn_archive/NNArchive.hpp"

namespace zel {
namespace node {
namespace detail {

/// Shaves a superblob's blob is built for when the caller names no count.
constexpr int DefaultSuperBlobShaves = 8;

/// Calls `node`'s set-up for the archive's model type. `onNested` handles an archive whose model
/// is itself an archive and must throw.
template <typename Node, typename OnNested>
void setArchiveModel(Node& node, const NNArchive& archive, OnNested&& onNested) {
    switch(archive.getModelType()) {
        case model::ModelType::BLOB:
            node.setNNArchiveBlob(archive);
            return;
        case model::ModelType::SUPERBLOB:
            node.setNNArchiveSuperblob(archive, DefaultSuperBlobShaves);
            return;
        case model::ModelType::DLC:
        case model::ModelType::OTHER:
            node.setNNArchiveOther(archive);
            return;
        case model::ModelType::NNARCHIVE:
            onNested();
            return;
    }
}

/// The form with a core count, which only a superblob archive takes. `onNested` as above.
template <typename Node, typename OnNested>
void setSuperblobArchiveModel(Node& node, const NNArchive& archive, int numShaves, OnNested&& onNested) {
    switch(archive.getModelType()) {
        case model::ModelType::SUPERBLOB:
            node.setNNArchiveSuperblob(archive, numShaves);
            return;
        case model::ModelType::NNARCHIVE:
            onNested();
            return;
        case model::ModelType::BLOB:
        case model::ModelType::DLC:
        case model::ModelType::OTHER:
            break;
    }
    throw std::runtime_error("NNArchive type is not SUPERBLOB. Use setNNArchive(const NNArchive& nnArchive) instead.");
}

}  // namespace detail
}  // namespace node
}  // namespace zel
