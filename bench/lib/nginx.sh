# A private nginx on a free loopback port, for benchmarks that compare against it.
# Sourced by the bench scripts; needs curl, nginx and the script's $work directory.
#
#   start_nginx ROOT PROBE_PATH
#
# serves ROOT as static files and returns once PROBE_PATH answers. Sets
# nginx_pid and nginx_port; the caller stops it (kill -QUIT "$nginx_pid").
# With NGINX_ACCESS_LOG set, every answer is logged there as
# "METHOD URI STATUS BODY_BYTES_SENT" (the probe's too); NGINX_SERVER_EXTRA
# is added inside the server block.
start_nginx() {
  local root_dir="$1" probe="$2" attempt
  mkdir -p "$work/nginx/temp"
  for attempt in $(seq 20); do
    nginx_port=$((20000 + RANDOM % 40000))
    cat > "$work/nginx/nginx.conf" <<CONF
daemon off; master_process off; worker_processes 1;
pid $work/nginx/nginx.pid; error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  log_format bytes '\$request_method \$uri \$status \$body_bytes_sent';
  access_log ${NGINX_ACCESS_LOG:-off}${NGINX_ACCESS_LOG:+ bytes}; sendfile on; tcp_nopush on; default_type application/octet-stream; keepalive_requests 1000000;
  client_body_temp_path $work/nginx/temp; proxy_temp_path $work/nginx/temp;
  fastcgi_temp_path $work/nginx/temp; uwsgi_temp_path $work/nginx/temp; scgi_temp_path $work/nginx/temp;
  server { listen 127.0.0.1:$nginx_port; root $root_dir; ${NGINX_SERVER_EXTRA:-} }
}
CONF
    nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e stderr 2>"$work/nginx/stderr" &
    nginx_pid=$!
    for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$nginx_port$probe" && return 0; sleep 0.1; done
    kill "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null || true; nginx_pid=""
  done
  cat "$work/nginx/stderr" >&2
  echo "nginx did not start" >&2
  exit 1
}
