# Sourced by the build scripts: zv_jobs prints how many jobs a build may run.
# JOBS from the environment wins; otherwise one job per processor, capped so that
# each job has about 2 GB of the memory available now (a sanitizer compile of
# this project takes up to that much), and never fewer than one.
zv_jobs() {
  if [ -n "${JOBS:-}" ]; then
    echo "$JOBS"
    return
  fi
  local cpus avail_kb by_mem
  cpus=$(nproc)
  avail_kb=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2>/dev/null || true)
  if [ -z "$avail_kb" ]; then
    echo "$cpus"
    return
  fi
  by_mem=$((avail_kb / (2 * 1024 * 1024)))
  [ "$by_mem" -ge 1 ] || by_mem=1
  echo $((by_mem < cpus ? by_mem : cpus))
}
