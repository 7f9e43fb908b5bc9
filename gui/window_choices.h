/*
 * Answers the pipeline's questions from the live configuration: no setting is cached, so one
 * changed during a run counts from the next call on. options_ alone is fixed, copied when the
 * object is made.
 */
#pragma once

#include "settings/configuration.h"
#include "settings/download_options.h"
#include "video_pipeline.h"

namespace klipsa {

// The pipeline's choices from the window's settings, read at the moment each step needs them.
class window_choices final : public video_choices {
public:
    window_choices(configuration& config, const download_options& options) : config_(config), options_(options) {}
    download_options download() override;
    bool convert_after_download() override { return config_.get_bool("general", "convert"); }
    std::string converted_extension() override { return config_.get("general", "convert_filename_extension"); }
    std::string converter_command() override { return config_.get("general", "convertcmd"); }
    bool delete_after_converting() override {
        return config_.get_bool("general", "delete_source_file_after_converting");
    }

private:
    // Held by reference, so the configuration must outlive this object.
    configuration& config_;
    const download_options options_;
};

}  // namespace klipsa
