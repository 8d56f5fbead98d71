// Messages whose geometry lives in the pixel space of one image, described by its transformation.
#pragma once

#include <optional>

#include "zelvio/pipeline/datatype/ImgTransformation.hpp"

namespace zel {

class Transformable {
   public:
    virtual ~Transformable();

    /// Stores a copy; from then on the message has a transformation.
    void setTransformation(const ImgTransformation& transformation);
    /// A copy of the transformation, empty when none was set.
    std::optional<ImgTransformation> getTransformation() const;

    /// Re-maps the message's own geometry, in place, from its transformation into `target`.
    virtual void transformToInternal(const ImgTransformation& target) = 0;

    std::optional<ImgTransformation> transformation;
};

/// Base of every transformable message kind T: adds `transformTo`, a re-mapped copy of the message.
template <typename T>
class TransformableCRTP : public Transformable {
   public:
    /// Copies the message (sharing its payload) and re-maps the copy; the message is unchanged.
    T transformTo(const ImgTransformation& target) const {
        T copy(static_cast<const T&>(*this));
        copy.transformToInternal(target);
        return copy;
    }
};

}  // namespace zel
