// Speech-to-text: a continuous transcription; every finished sentence is an intermediate
// result and the recognition runs until STOP or a no-input timeout.
#pragma once

#include "recog_mode.h"

class RecogModeSTT : public RecogMode {
public:
    explicit RecogModeSTT(param_base_t vals);
    ~RecogModeSTT() override;

    std::string cmd_start() override;
    std::string cmd_stop() override;
    int get_xml_by_result(SentenceResult& rasr, std::string& rxml) override;
    void duration_add(size_t dur) override;

private:
    size_t _input_timeout = 0;   // not used
};
