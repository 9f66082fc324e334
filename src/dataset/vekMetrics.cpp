#include "vekMetrics.h"

float vekSumFloatArray(const float *array, int n) {
    float sum = 0.0f;
    for (int i = 0; i < n; i++) sum += array[i];
    return sum;
}
