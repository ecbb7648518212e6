/*
 * Keeps (time, bytes) samples of one transfer in a deque and reads the speed from its first and
 * last sample.
 */
#include "TransferRate.h"

#include <cmath>

void TransferRate::add(int64_t nowMs, int64_t bytes)
{
    if (!m_samples.empty() && (bytes < m_samples.back().second || nowMs < m_samples.back().first))
        m_samples.clear();
    m_samples.emplace_back(nowMs, bytes);
    // One sample at least kWindowMs old stays: samples at 0, 1000 … 6000 ms leave 1000 first, a
    // 5000 ms span.
    while (m_samples.size() > 2 && nowMs - m_samples[1].first >= kWindowMs)
        m_samples.pop_front();
}

double TransferRate::bytesPerSecond() const
{
    if (m_samples.size() < 2)
        return 0;
    const auto &first = m_samples.front();
    const auto &last = m_samples.back();
    const int64_t spanMs = last.first - first.first;
    if (spanMs < 1000)
        return 0;
    return static_cast<double>(last.second - first.second) * 1000.0 / static_cast<double>(spanMs);
}

int64_t TransferRate::secondsFor(int64_t left) const
{
    const double rate = bytesPerSecond();
    if (left <= 0)
        return 0;
    if (rate < 1)
        return -1;
    // Rounded up: 2,500,001 bytes left at 1,000,000 B/s gives 3.
    return static_cast<int64_t>(std::ceil(static_cast<double>(left) / rate));
}
