// Voice guide: a one-shot recognition that completes with the first finished sentence, or
// with a no-input or recognition timeout.
#pragma once

#include "recog_mode.h"

class RecogModeVG : public RecogMode {
public:
    explicit RecogModeVG(param_base_t vals);
    ~RecogModeVG() override;

    std::string cmd_start() override;
    std::string cmd_stop() override;
    int get_xml_by_result(SentenceResult& rasr, std::string& rxml) override;
    void duration_add(size_t dur) override;

    // CONTINUE, plus COMPLETE for a finished segment, plus ACTIVITY the first time speech begins.
    int do_deal_result(const SentenceResult& rasr);
};
