// Expression languages and the meaning of strings set on parameters.
#pragma once

enum CH_ExprLanguage {
  CH_OLD_EXPR_LANGUAGE,
  CH_PYTHON,
};

enum CH_ScriptLanguage {
  CH_HSCRIPT,
  CH_PYTHON_SCRIPT,
  CH_NUM_SCRIPT_LANGUAGES,
};

enum CH_StringMeaning {
  CH_STRING_LITERAL = 0,
  CH_OLD_EXPRESSION = 1,
  CH_PYTHON_EXPRESSION = 2,
  CH_EXPRESSION_IN_DEFAULT_LANGUAGE = 4,
};
