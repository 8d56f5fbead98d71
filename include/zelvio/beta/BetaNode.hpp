// Base of the beta parser nodes: a device node whose loop may also run on the host, with the model
// resolution, head selection and host loop every parser shares.
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "zelvio/modelzoo/NNModelDescription.hpp"
#include "zelvio/nn_archive/NNArchive.hpp"
#include "zelvio/nn_archive/NNArchiveVersionedConfig.hpp"
#include "zelvio/pipeline/DeviceNode.hpp"

namespace zel {
namespace beta {

/// The model a parser is built from: a hub description, an opened archive or a model name.
using BetaModel = std::variant<NNModelDescription, NNArchive, std::string>;

class BetaNode : public DeviceNode, public HostRunnable {
   public:
    BetaNode(std::unique_ptr<Properties> props, bool createdFromProperties);
    BetaNode(const std::shared_ptr<Device>& device, std::unique_ptr<Properties> props, bool createdFromProperties);
    ~BetaNode() override;

    /// On a QEL2 device a parser not yet on the host moves there: that generation cannot run it.
    void buildStage1() override;
    virtual void setRunOnHost(bool runOnHost) = 0;

   protected:
    /// The model-zoo and archive steps of `decodeModel`; `parserName` names the parser in errors.
    NNArchive decodeModelFor(const BetaModel& model, const char* parserName);
    NNArchive createNNArchiveFor(NNModelDescription& description);
};

/// Every beta parser: `Derived` supplies NAME, HEAD_ARTICLE ("a" or "an"), `setConfig(head)` and its
/// ports; `Engine` (src/beta/engine, needed only where the members are instantiated) supplies the
/// configuration type and the decoding step over `Props`.
template <typename Derived, typename Props, typename Engine>
class BetaParser : public DeviceNodeCRTP<BetaNode, Derived, Props, true> {
    using CRTP = DeviceNodeCRTP<BetaNode, Derived, Props, true>;

   public:
    explicit BetaParser(std::unique_ptr<Props> props) : CRTP(std::move(props)) {}

    /// True without a device; otherwise the run-on-host flag.
    bool runOnHost() const override {
        return !this->getDevice() || runOnHostFlag_;
    }
    void setRunOnHost(bool runOnHost) override {
        runOnHostFlag_ = runOnHost;
    }

    /// Resolves `model`, configures the parser from its one head of this parser and links `output` to "input".
    std::shared_ptr<Derived> build(Node::Output& output, const BetaModel& model);
    /// Configures the parser from `head` and links `output` to "input".
    std::shared_ptr<Derived> build(Node::Output& output, const nn_archive::v1::Head& head);
    NNArchive decodeModel(const BetaModel& model) {
        return this->decodeModelFor(model, Derived::NAME);
    }
    NNArchive createNNArchive(NNModelDescription& description) {
        return this->createNNArchiveFor(description);
    }
    void setNNArchive(const NNArchive& archive);
    /// Picks the one head whose parser is this parser's name (exact and case-sensitive).
    void setConfig(const NNArchiveVersionedConfig& config);
    void setNNArchiveHead(const nn_archive::v1::Head& head);

    /// The host loop: decodes each tensor message of "input" and sends the result on "out".
    void run() override;

    /// Whether three-channel image results of this run are planar; only the image output parser says yes.
    bool planarColourResults() {
        return false;
    }

   protected:
    /// The shared loop of `run`; a parser whose engine declares OwnLoop runs its `runOwnLoop` instead.
    void runSharedLoop();
    bool runOnHostFlag() const {
        return runOnHostFlag_;
    }

   private:
    bool runOnHostFlag_ = false;
};

/// A beta parser with a runtime configuration `Config`: the node keeps a current configuration (a
/// shared message the setters act on) that getProperties copies into `initialConfig`; `Derived`
/// declares "inputConfig" before "input".
template <typename Derived, typename Props, typename Engine, typename Config>
class BetaConfigParser : public BetaParser<Derived, Props, Engine> {
   public:
    explicit BetaConfigParser(std::unique_ptr<Props> props)
        : BetaParser<Derived, Props, Engine>(std::move(props)), currentConfig(std::make_shared<Config>(this->properties.initialConfig)) {}

    /// The properties with the current configuration copied into `initialConfig`.
    Props& getProperties() override {
        this->properties.initialConfig = *currentConfig;
        return this->properties;
    }

    /// Runs on the starting thread before the loop's own thread: the loop starts from this copy of
    /// the current configuration and never reads `initialConfig`, which getProperties writes on
    /// whichever thread asks for the properties.
    void onStart() override {
        BetaParser<Derived, Props, Engine>::onStart();
        startConfig = getProperties().initialConfig;
    }

   protected:
    std::shared_ptr<Config> currentConfig;
    /// The configuration of the present run, taken by onStart.
    Config startConfig;

   private:
    friend class BetaParser<Derived, Props, Engine>;
};

namespace detail {

/// Throws "The provided head is not {article} {name} head, got '{parser}'." unless the names are equal.
void checkHeadParser(const nn_archive::v1::Head& head, const char* name, const char* article);
/// The one head of parser `name` in `config`; throws the head-selection errors.
nn_archive::v1::Head selectHead(const NNArchiveVersionedConfig& config, const char* name, const char* article);

}  // namespace detail

}  // namespace beta
}  // namespace zel
