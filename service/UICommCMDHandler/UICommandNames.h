// Names of the command codes for the logs.
#ifndef UICOMMANDNAMES_H
#define UICOMMANDNAMES_H

// The code's name, or its decimal text for a code without one. Held by value
// without the heap: the command port logs a name or two on every request,
// and evaluates them even for a line below the log level.
class CUICommandName {
public:
    explicit CUICommandName(int code);
    const char* c_str() const { return m_name != nullptr ? m_name : m_digits; }

private:
    const char* m_name = nullptr;
    char m_digits[12] = {};
};

inline CUICommandName StrUICommand(int code) { return CUICommandName(code); }

#endif
