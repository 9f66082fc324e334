#include "vekBasicDataTypes.h"

extern "C" const char *vekCDataTypeToString(vekCDataType type) {
    switch (type) {
    case VEK_TYPE_UNTYPED: return "untyped";
    case VEK_TYPE_BOOL: return "boolean";
    case VEK_TYPE_CHAR: return "char";
    case VEK_TYPE_UCHAR: return "unsigned char";
    case VEK_TYPE_STRING: return "string (char*)";
    case VEK_TYPE_INT: return "int";
    case VEK_TYPE_UINT: return "unsigned int";
    case VEK_TYPE_LONG: return "long";
    case VEK_TYPE_ULONG: return "unsigned long";
    case VEK_TYPE_DOUBLE: return "double";
    case VEK_TYPE_INT_ARRAY: return "vekIntArray";
    case VEK_TYPE_DBL_ARRAY: return "vekDblArray";
    case VEK_TYPE_STR_ARRAY: return "vekStrArray";
    case VEK_TYPE_INT_MATRIX: return "vekIntMatrix";
    case VEK_TYPE_MATRIX: return "vekMatrix";
    case VEK_TYPE_STR_MATRIX: return "vekStrMatrix";
    case VEK_TYPE_DICT: return "vekDict*";
    case VEK_TYPE_PTR: return "void*";
    default: return "unknown type"; // short, unsigned short and float have no generic-value name
    }
}
