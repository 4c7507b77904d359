#pragma once

// Lets exactly one of several racing outcomes (an answer, a failure, the time limit, a
// cancellation) settle one wait. Everything that races here reports on the main thread, one
// after another, so a plain flag is enough: there is no lock to take.
class ResumeBox {
public:
    // True the first time only.
    bool claim()
    {
        if (m_claimed)
            return false;
        m_claimed = true;
        return true;
    }
    bool isClaimed() const { return m_claimed; }

private:
    bool m_claimed = false;
};
